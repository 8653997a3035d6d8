#include "tests/tool_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace morla_test {

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] != '\0') return value;
  if (fallback != nullptr) return fallback;
  ADD_FAILURE() << name << " is not set; run the tests through ctest";
  return std::string();
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// One of our tools (MORLA_SIM, MORLA_HOST) with its arguments, behind the emulator of a cross
// build.
std::vector<std::string> Tool(const char* variable, const std::vector<std::string>& args) {
  std::vector<std::string> command = Words(Env("MORLA_EMULATOR", ""));
  command.push_back(Env(variable));
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<std::string> Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> command = {Env("MORLA_PYTHON", "/usr/bin/python3"),
                                      Env("MORLA_E2E") + "/" + script};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace morla_test
