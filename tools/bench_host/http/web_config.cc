#include "tools/bench_host/http/web_config.h"

#include <crypt.h>
#include <json/value.h>
#include <yaml.h>

#include <cstring>
#include <memory>

#include "tools/common/bounded_file.h"
#include "tools/bench_host/http/bearer_tokens.h"

namespace morla_tools {
namespace {

constexpr std::size_t kMostConfigBytes = 64 * 1024;
constexpr std::size_t kMostPemBytes = 1024 * 1024;

std::string Decoded64(const std::string& text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const char* at = std::strchr(kAlphabet, c);
    if (at == nullptr || c == '\0') return std::string();
    bits = (bits << 6) | static_cast<unsigned>(at - kAlphabet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

bool IsBcrypt(const std::string& hash) {
  return hash.rfind("$2y$", 0) == 0 || hash.rfind("$2b$", 0) == 0 || hash.rfind("$2a$", 0) == 0;
}

// The YAML node `index` of `document` as JSON: scalars as strings, mappings as objects,
// sequences as arrays (a web config holds nothing else). `depth` bounds the nesting.
Json::Value NodeJson(yaml_document_t* document, int index, int depth = 0) {
  const yaml_node_t* node = yaml_document_get_node(document, index);
  if (node == nullptr || depth > 16) return Json::Value();
  switch (node->type) {
    case YAML_SCALAR_NODE:
      return std::string(reinterpret_cast<const char*>(node->data.scalar.value),
                         node->data.scalar.length);
    case YAML_MAPPING_NODE: {
      Json::Value map(Json::objectValue);
      for (const yaml_node_pair_t* pair = node->data.mapping.pairs.start;
           pair < node->data.mapping.pairs.top; ++pair) {
        map[NodeJson(document, pair->key, depth + 1).asString()] =
            NodeJson(document, pair->value, depth + 1);
      }
      return map;
    }
    case YAML_SEQUENCE_NODE: {
      Json::Value list(Json::arrayValue);
      for (const yaml_node_item_t* item = node->data.sequence.items.start;
           item < node->data.sequence.items.top; ++item) {
        list.append(NodeJson(document, *item, depth + 1));
      }
      return list;
    }
    case YAML_NO_NODE:
      break;
  }
  return Json::Value();
}

// The YAML text as JSON; false with libyaml's reason.
bool LoadYaml(const std::string& text, Json::Value* root, std::string* error) {
  yaml_parser_t parser;
  yaml_document_t document;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  const bool loaded = yaml_parser_load(&parser, &document) != 0;
  if (!loaded) {
    *error = std::string(parser.problem != nullptr ? parser.problem : "unreadable") + " at line " +
             std::to_string(parser.problem_mark.line + 1);
  } else {
    *root =
        yaml_document_get_root_node(&document) != nullptr ? NodeJson(&document, 1) : Json::Value();
    yaml_document_delete(&document);
  }
  yaml_parser_delete(&parser);
  return loaded;
}

// "" when `map` has no key but `a` and `b`, else the refusal of the first other one.
std::string OnlyKeys(const Json::Value& map, const char* a, const char* b) {
  for (const std::string& key : map.getMemberNames()) {
    if (key != a && key != b) {
      return key + " is not supported (only " + a + " and " + b + ")";
    }
  }
  return std::string();
}

std::string Scalar(const Json::Value& map, const char* key) {
  return map.isMember(key) && map[key].isString() ? map[key].asString() : std::string();
}

}  // namespace

bool WebConfig::Load(const std::string& path, std::string* error) {
  std::string text;
  if (!ReadBoundedFile(path, "web config", FileKind::kPlain, kMostConfigBytes, &text, error)) {
    return false;
  }
  const std::size_t slash = path.rfind('/');
  return Parse(text, path, slash == std::string::npos ? "." : path.substr(0, slash), error);
}

bool WebConfig::Parse(const std::string& text, const std::string& path, const std::string& folder,
                      std::string* error) {
  error->clear();
  Json::Value root;
  std::string why;
  if (!LoadYaml(text, &root, &why)) {
    *error = path + ": not YAML: " + why;
    return false;
  }
  if (root.isNull() || (root.isString() && root.asString().empty())) return true;
  if (!root.isObject()) {
    *error = path + ": the web config must be a map of tls_server_config and basic_auth_users";
    return false;
  }
  why = OnlyKeys(root, "tls_server_config", "basic_auth_users");
  if (why.empty() && root.isMember("tls_server_config")) {
    why = ParseTls(root["tls_server_config"], folder, error);
    if (why.empty() && !error->empty()) return false;
  }
  if (why.empty() && root.isMember("basic_auth_users")) why = ParseUsers(root["basic_auth_users"]);
  if (!why.empty()) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

std::string WebConfig::ParseTls(const Json::Value& tls, const std::string& folder,
                                std::string* error) {
  if (tls.isNull()) return std::string();
  if (!tls.isObject()) return "tls_server_config must map cert_file and key_file to files";
  const std::string unknown = OnlyKeys(tls, "cert_file", "key_file");
  if (!unknown.empty()) return "tls_server_config: " + unknown;
  std::string cert = Scalar(tls, "cert_file");
  std::string key = Scalar(tls, "key_file");
  if (cert.empty() || key.empty()) return "tls_server_config needs both cert_file and key_file";
  if (cert.front() != '/') cert = folder + "/" + cert;
  if (key.front() != '/') key = folder + "/" + key;
  // A file that cannot be read is named by its own path, in `error`.
  if (!ReadBoundedFile(cert, "TLS certificate", FileKind::kPlain, kMostPemBytes, &cert_pem_,
                       error)) {
    return std::string();
  }
  ReadBoundedFile(key, "TLS key", FileKind::kSecret, kMostPemBytes, &key_pem_, error);
  return std::string();
}

std::string WebConfig::ParseUsers(const Json::Value& users) {
  if (users.isNull()) return std::string();
  if (!users.isObject()) return "basic_auth_users must map each user name to a bcrypt hash";
  for (const std::string& name : users.getMemberNames()) {
    const std::string hash = Scalar(users, name.c_str());
    if (name.empty() || name.find(':') != std::string::npos || !IsBcrypt(hash)) {
      return "basic_auth_users: " + name +
             " needs a bcrypt hash ($2y$ or $2b$)";
    }
    users_[name] = hash;
  }
  return std::string();
}

bool WebConfig::Allowed(const std::string& authorization) const {
  if (authorization.size() < 6 || strncasecmp(authorization.c_str(), "Basic ", 6) != 0) {
    return false;
  }
  const std::string pair = Decoded64(authorization.substr(6));
  const std::size_t colon = pair.find(':');
  if (colon == std::string::npos) return false;
  const auto user = users_.find(pair.substr(0, colon));
  if (user == users_.end()) return false;
  const std::array<uint8_t, 32> key = Sha256(user->second + '\n' + pair);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (accepted_.count(key) != 0) return true;
  }
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(pair.c_str() + colon + 1, user->second.c_str(), data.get());
  if (hashed == nullptr || hashed[0] == '*' || user->second != hashed) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  accepted_.insert(key);
  return true;
}

}  // namespace morla_tools
