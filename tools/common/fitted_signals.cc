#include "tools/common/fitted_signals.h"

#include <sstream>

#include "tools/common/bounded_file.h"
#include "tools/common/cli_support.h"
#include "tools/common/unit_registers.h"

namespace morla_tools {
namespace {

// The line without its comment and surrounding blanks. Signal names hold '#' ("1#回风温度"), so
// only a '#' that starts the line or follows a blank starts a comment.
std::string NameOnLine(const std::string& line) {
  std::string text = line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
      text.resize(i);
      break;
    }
  }
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

}  // namespace

bool FittedSignals::Has(std::string_view name) const {
  const bool listed = listed_.find(name) != listed_.end();
  return only_listed_ ? listed : !listed;
}

bool ReadFittedSignals(const std::string& path, FittedSignals* fitted, std::string* error) {
  std::string text;
  std::string reason;
  if (ReadBounded(path, FileKind::kPlain, kMostLineFileBytes, &text, &reason) !=
      ReadRefusal::kNone) {
    *error = "cannot read fitted file " + path + ": " + reason;
    return false;
  }
  std::istringstream in(text);
  FittedSignals read;
  bool first = true;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    std::string name = NameOnLine(line);
    if (name.empty()) continue;
    const bool left_out = name[0] == '!';
    if (left_out) name.erase(0, 1);
    std::string reason;
    if (first) {
      read.only_listed_ = !left_out;
      first = false;
    }
    if (left_out == read.only_listed_) {
      reason = read.only_listed_
                   ? Quoted("!" + name) + " in a list of fitted signals"
                   : Quoted(name) + " in a list of signals not fitted (each \"!NAME\")";
    } else if (FindNamedRegister(name) == nullptr) {
      reason = "no signal is called " + Quoted(name);
    } else if (!read.listed_.insert(name).second) {
      reason = Quoted(name) + " given twice";
    }
    if (!reason.empty()) {
      *error = path + ":" + std::to_string(number) + ": " + reason;
      return false;
    }
  }
  if (in.bad()) {
    *error = "cannot read fitted file " + path;
    return false;
  }
  *fitted = std::move(read);
  return true;
}

}  // namespace morla_tools
