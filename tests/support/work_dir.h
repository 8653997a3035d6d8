// A fresh temporary directory, by default the working directory for the object's life (the module
// looks for its settings files under ./ini/), removed with everything in it at the end.
#ifndef TESTS_SUPPORT_WORK_DIR_H_
#define TESTS_SUPPORT_WORK_DIR_H_

#include <string>

namespace morla_test {

class ScopedWorkDir {
 public:
  // Creates morla-<purpose>-XXXXXX under the system's temporary directory and, with `enter`,
  // makes it the working directory. Throws std::runtime_error when it cannot.
  explicit ScopedWorkDir(const char* purpose = "test", bool enter = true);
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  const std::string& path() const { return path_; }
  // The working directory before this one was entered.
  const std::string& previous() const { return previous_; }
  // Writes `content` to `relative` (creating its directories).
  void Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace morla_test

#endif  // TESTS_SUPPORT_WORK_DIR_H_
