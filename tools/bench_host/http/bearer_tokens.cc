#include "tools/bench_host/http/bearer_tokens.h"

#include <gnutls/crypto.h>

#include <cctype>
#include <sstream>

#include "tools/common/bounded_file.h"
#include "tools/common/cli_support.h"

namespace morla_tools {
namespace {

// Far above any list of tokens a host has; a bound so that a wrong file is refused, not read.
constexpr std::size_t kMostTokenFileBytes = 64 * 1024;

bool IsNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '@';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHash(const std::string& text, std::array<uint8_t, 32>* hash) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*hash)[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// One line of the file into `token`; "" or why it is refused.
std::string ParseLine(const std::string& line, BearerToken* token) {
  std::istringstream words(line);
  std::string name, role, hash, extra;
  words >> name >> role >> hash >> extra;
  if (hash.empty() || !extra.empty()) return "expected NAME ROLE SHA256";
  for (const char c : name) {
    if (!IsNameCharacter(c))
      return "the name " + Quoted(name) +
             " has a character other than "
             "letters, digits and -_.@";
  }
  if (role == "read") {
    token->role = TokenRole::kRead;
  } else if (role == "write") {
    token->role = TokenRole::kWrite;
  } else {
    return "the role must be read or write, got " + Quoted(role);
  }
  if (!ParseHash(hash, &token->sha256)) {
    return "SHA256 must be 64 hex digits (the token's hash, as sha256sum prints it)";
  }
  token->name = name;
  return std::string();
}

}  // namespace

bool BearerTokens::Load(const std::string& path, std::string* error) {
  std::string text;
  return ReadBoundedFile(path, "token file", FileKind::kSecret, kMostTokenFileBytes, &text,
                         error) &&
         Parse(text, path, error);
}

bool BearerTokens::Parse(const std::string& text, const std::string& path, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    BearerToken token;
    std::string why = ParseLine(line, &token);
    for (const BearerToken& known : tokens_) {
      if (why.empty() && known.name == token.name)
        why = "the name " + token.name + " is given twice";
      if (why.empty() && known.sha256 == token.sha256) why = "the token is given twice";
    }
    if (!why.empty()) {
      *error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    tokens_.push_back(token);
  }
  if (tokens_.empty()) {
    *error = path + ": the token file lists no token (NAME ROLE SHA256)";
    return false;
  }
  return true;
}

const BearerToken* BearerTokens::Find(const std::string& presented) const {
  if (presented.empty()) return nullptr;
  const std::array<uint8_t, 32> hash = Sha256(presented);
  const BearerToken* found = nullptr;
  for (const BearerToken& token : tokens_) {
    uint8_t difference = 0;
    for (std::size_t i = 0; i < hash.size(); ++i) difference |= hash[i] ^ token.sha256[i];
    if (difference == 0) found = &token;
  }
  return found;
}

std::array<uint8_t, 32> Sha256(const std::string& bytes) {
  std::array<uint8_t, 32> hash{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), hash.data());
  return hash;
}

std::string BearerOf(const std::string& authorization) {
  constexpr char kScheme[] = "bearer ";
  if (authorization.size() <= sizeof kScheme - 1) return std::string();
  for (std::size_t i = 0; i + 1 < sizeof kScheme; ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) {
      return std::string();
    }
  }
  const std::size_t start = authorization.find_first_not_of(' ', sizeof kScheme - 1);
  if (start == std::string::npos) return std::string();
  const std::size_t end = authorization.find_last_not_of(' ');
  return authorization.substr(start, end + 1 - start);
}

}  // namespace morla_tools
