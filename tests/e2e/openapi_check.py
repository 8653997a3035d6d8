#!/usr/bin/env python3
"""Checks the API's OpenAPI description against the OpenAPI 3.0 schema, then each observed
answer of the live server against it: the path and method are described, the status is one of
the operation's responses, the content type is the response's, and a JSON body is valid under
the response's schema.

Usage: openapi_check.py OPENAPI.yaml OAS30-SCHEMA.json OBSERVED.json
OBSERVED.json: [{"method": "GET", "path": "/units/{unit}", "status": 200,
                 "type": "application/json", "body": "..."}, ...]
"""
import json
import sys

import jsonschema
import yaml


def resolve(node, document, depth=0):
    """`node` with every local $ref replaced by what it points at."""
    if depth > 32:
        raise ValueError("$ref nested too deep")
    if isinstance(node, dict):
        if "$ref" in node:
            target = document
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part]
            return resolve(target, document, depth + 1)
        return {key: resolve(value, document, depth + 1) for key, value in node.items()}
    if isinstance(node, list):
        return [resolve(item, document, depth + 1) for item in node]
    return node


def check(observed, document):
    """The reasons `observed` does not fit `document`, empty when it does."""
    name = f'{observed["method"]} {observed["path"]} {observed["status"]}'
    operation = document["paths"].get(observed["path"], {}).get(observed["method"].lower())
    if operation is None:
        return [f"{name}: the path and method are not described"]
    response = operation["responses"].get(str(observed["status"]))
    if response is None:
        return [f"{name}: the status is not among the operation's responses"]
    content = response.get("content", {})
    media = observed["type"].split(";")[0].strip()
    if media not in content:
        return [f"{name}: {media} is not among the response's types {sorted(content)}"]
    if media != "application/json":
        return []
    try:
        body = json.loads(observed["body"])
    except ValueError as error:
        return [f"{name}: the body is not JSON: {error}"]
    validator = jsonschema.Draft4Validator(content[media]["schema"])
    return [f"{name}: {'/'.join(map(str, e.path))}: {e.message}"
            for e in validator.iter_errors(body)]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        raw = yaml.safe_load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        jsonschema.Draft4Validator(json.load(f)).validate(raw)
    document = resolve(raw, raw)
    with open(sys.argv[3], encoding="utf-8") as f:
        observations = json.load(f)
    problems = [p for o in observations for p in check(o, document)]
    for problem in problems:
        print(problem)
    print(f"{len(observations)} answers checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
