#!/usr/bin/env python3
"""Validates JSON Lines files against the tools' one result schema.

Usage: validate_results.py SCHEMA FILE...
Prints one line per object that does not validate (FILE:LINE: the reason) and exits 1 if any
did; else prints the kinds of object seen ("round command end ...") and exits 0.
"""
import json
import sys

import jsonschema


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    kinds = set()
    bad = 0
    for path in argv[2:]:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if not line.startswith("{"):
                    continue
                obj = json.loads(line)
                errors = list(validator.iter_errors(obj))
                if errors:
                    bad += 1
                    best = jsonschema.exceptions.best_match(errors)
                    print(f"{path}:{number}: {obj.get('type')}: {best.message} at "
                          f"{'/'.join(str(p) for p in best.absolute_path)}")
                kinds.add(obj.get("type"))
    if bad:
        return 1
    print(" ".join(sorted(str(k) for k in kinds)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
