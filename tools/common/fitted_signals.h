// The signals a unit has fitted, from the file that a unit description's `fitted=FILE` names:
// one signal name per line, as the data document names it ("1#回风温度"). A name alone says the
// signal is fitted; "!NAME" says it is not. A file whose first name has no "!" lists what is
// fitted (every other signal is not); one that starts with "!" lists what is not (every other
// signal is). "#" at the start of a line or after a blank starts a comment (names hold "#").
// The monitoring outputs (metrics, MQTT, discovery) leave out what is not fitted; the data
// document itself keeps every member. Immutable once read, so any thread may ask.
#ifndef TOOLS_COMMON_FITTED_SIGNALS_H_
#define TOOLS_COMMON_FITTED_SIGNALS_H_

#include <set>
#include <string>
#include <string_view>

namespace morla_tools {

class FittedSignals {
 public:
  // Every signal fitted.
  FittedSignals() = default;

  // True when the unit has the signal (document member) called `name` fitted.
  bool Has(std::string_view name) const;
  // True when every signal is fitted (no file, or a file that leaves nothing out).
  bool all() const { return listed_.empty() && !only_listed_; }

 private:
  friend bool ReadFittedSignals(const std::string&, FittedSignals*, std::string*);
  bool only_listed_ = false;  // listed_ holds the fitted ones; else the ones not fitted
  std::set<std::string, std::less<>> listed_;
};

// Reads a fitted file. False with "FILE:LINE: reason" (a name the catalogues do not have, a name
// given twice, a "!NAME" in a file of fitted names or the reverse) or why the file cannot be
// read; `fitted` is left as it was.
bool ReadFittedSignals(const std::string& path, FittedSignals* fitted, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_FITTED_SIGNALS_H_
