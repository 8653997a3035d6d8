// Standard output of the module (one flushed line per round, command and setting), taken away
// from the terminal: captured for a test to compare, or discarded. Both work on file descriptor 1
// with dup2, so they catch std::cout and printf alike. Not for use from two threads at once.
#ifndef TESTS_SUPPORT_STDOUT_CAPTURE_H_
#define TESTS_SUPPORT_STDOUT_CAPTURE_H_

#include <functional>
#include <string>

namespace morla_test {

// Runs `fn` and returns what it wrote to standard output; an exception from `fn` passes through
// after standard output is restored.
std::string CaptureStdout(const std::function<void()>& fn);

// Sends standard output to /dev/null for the life of the object.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace morla_test

#endif  // TESTS_SUPPORT_STDOUT_CAPTURE_H_
