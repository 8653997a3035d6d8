#include "tools/bench_host/cli/config_file.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "tools/bench_host/cli/host_failure.h"
#include "tools/common/bounded_file.h"
#include "tools/common/cli_support.h"

namespace morla_tools {
namespace {

// The options that choose the link: one given on the command line replaces the file's.
constexpr const char* kLinkOptions[] = {"--serial", "--tcp", "--simulate"};

std::string Trimmed(const std::string& text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
}

// Refuses the first key of `text` that stands on two lines: the reader would keep the last one
// without a word. Sections are not options, so a key is its name alone.
void RefuseRepeatedKeys(const std::string& path, const std::string& text) {
  std::set<std::string> seen;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string content = Trimmed(line);
    if (content.empty() || content[0] == '#' || content[0] == ';' || content[0] == '[') continue;
    const std::string key = Trimmed(content.substr(0, content.find('=')));
    if (!seen.insert(key).second) {
      Refuse(Shortened(path) + ":" + std::to_string(number) + ": " + Quoted(key) +
             " is given twice");
    }
  }
}

// The options the command line gives, by their CLI11 option.
std::set<const CLI::Option*> GivenOptions(const CLI::App& app,
                                          const std::vector<std::string>& command_line) {
  std::set<const CLI::Option*> given;
  for (const std::string& word : command_line) {
    if (word.size() < 2 || word[0] != '-') continue;
    const CLI::Option* option = app.get_option_no_throw(word.substr(0, word.find('=')));
    if (option != nullptr) given.insert(option);
  }
  return given;
}

bool IsTrue(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text == "true" || text == "yes" || text == "on" || text == "1";
}

// The words of one key of the file.
void AppendWords(const std::string& path, const CLI::Option& option, const CLI::ConfigItem& item,
                 std::vector<std::string>* words) {
  const std::string name = "--" + item.name;
  const std::string where = Shortened(path) + ": " + Quoted(item.name);
  if (item.inputs.empty() || (item.inputs.size() == 1 && item.inputs[0].empty())) {
    Refuse(where + " gives no value");
  }
  if (option.get_expected_min() == 0) {
    if (item.inputs.size() != 1 || !IsTrue(item.inputs[0])) {
      Refuse(where + " is a flag: set it to true, or leave it out to keep it off");
    }
    words->push_back(name);
    return;
  }
  for (const std::string& input : item.inputs) words->push_back(name + "=" + input);
}

}  // namespace

std::string ConfigPath(const std::vector<std::string>& words) {
  std::string path;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].rfind("--config=", 0) == 0) path = words[i].substr(9);
    if (words[i] == "--config" && i + 1 < words.size()) path = words[++i];
  }
  return path;
}

std::vector<std::string> ConfigFileWords(const CLI::App& app, const std::string& path,
                                         const std::vector<std::string>& command_line) {
  std::string text;
  std::string reason;
  if (ReadBounded(path, FileKind::kPlain, kMostConfigFileBytes, &text, &reason) !=
      ReadRefusal::kNone) {
    Refuse("cannot read the config file " + Shortened(path) + ": " + reason);
  }
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  RefuseRepeatedKeys(path, text);
  std::istringstream in(text);
  std::vector<CLI::ConfigItem> items;
  try {
    items = CLI::ConfigINI().from_config(in);
  } catch (const CLI::Error& e) {
    Refuse(Shortened(path) + ": " + Shortened(e.what()));
  }
  const std::set<const CLI::Option*> given = GivenOptions(app, command_line);
  const bool link_given =
      std::any_of(std::begin(kLinkOptions), std::end(kLinkOptions),
                  [&](const char* link) { return given.count(app.get_option_no_throw(link)) > 0; });
  std::vector<std::string> words;
  for (const CLI::ConfigItem& item : items) {
    // The reader marks where a section starts and ends; its keys are refused below.
    if (item.name == "++" || item.name == "--") continue;
    const bool in_section =
        !item.parents.empty() && item.parents != std::vector<std::string>{"default"};
    const CLI::Option* option = in_section ? nullptr : app.get_option_no_throw("--" + item.name);
    if (option == nullptr || item.name == "config") {
      Refuse(Shortened(path) + ": no option is called " + Quoted(item.fullname()));
    }
    if (given.count(option) > 0) continue;
    const bool is_link =
        std::any_of(std::begin(kLinkOptions), std::end(kLinkOptions),
                    [&](const char* link) { return option == app.get_option_no_throw(link); });
    if (is_link && link_given) continue;
    AppendWords(path, *option, item, &words);
  }
  return words;
}

}  // namespace morla_tools
