// The API's bearer tokens, from the file of --http-tokens: one token a line as "NAME ROLE
// SHA256" (ROLE read or write, SHA256 the token's SHA-256 in hex, as `sha256sum` prints it),
// blank lines and lines starting with # ignored. The file holds no token itself, only hashes, and
// is still refused when others can read it. Built once before the server starts, then only read,
// so any thread may look a token up.
#ifndef TOOLS_BENCH_HOST_HTTP_BEARER_TOKENS_H_
#define TOOLS_BENCH_HOST_HTTP_BEARER_TOKENS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morla_tools {

enum class TokenRole { kRead, kWrite };

struct BearerToken {
  std::string name;
  TokenRole role;
  std::array<uint8_t, 32> sha256;
};

class BearerTokens {
 public:
  // The tokens of the file at `path`. False with one line naming the file (and the line).
  bool Load(const std::string& path, std::string* error);
  // The tokens of `text`, as a file called `path` holds them.
  bool Parse(const std::string& text, const std::string& path, std::string* error);

  // The token whose hash `presented` has, or null. Every token is compared whole, so the time
  // taken says nothing about how much of a hash matched.
  const BearerToken* Find(const std::string& presented) const;
  bool empty() const { return tokens_.empty(); }

 private:
  std::vector<BearerToken> tokens_;
};

// The SHA-256 of `bytes`.
std::array<uint8_t, 32> Sha256(const std::string& bytes);

// The token of an "Authorization: Bearer TOKEN" header; "" when the header is not of that form.
std::string BearerOf(const std::string& authorization);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_BEARER_TOKENS_H_
