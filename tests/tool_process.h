// Runs the bench host and the unit simulator as processes for the end-to-end tests: each process
// is started by a test, its output kept in files, and stopped by its own pid. The tools are found
// through MORLA_SIM and MORLA_HOST and started behind MORLA_EMULATOR when it is set.
#ifndef TESTS_TOOL_PROCESS_H_
#define TESTS_TOOL_PROCESS_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace morla_test {

// How long a tool may take before a test gives up on it; a guard against hangs, not a check.
constexpr auto kGuard = std::chrono::seconds(120);

// The variable's value; `fallback` when it is unset or empty, a test failure without one.
std::string Env(const char* name, const char* fallback = nullptr);

// The words of `text`, split at white space.
std::vector<std::string> Words(const std::string& text);

// One of our tools (MORLA_SIM, MORLA_HOST) with its arguments, behind the emulator of a cross
// build.
std::vector<std::string> Tool(const char* variable, const std::vector<std::string>& args);

// One of the pymodbus peers in MORLA_E2E with its arguments, run by Debian's python3.
std::vector<std::string> Python(const std::string& script, const std::vector<std::string>& args);

std::string ReadAll(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A process started by a test, its output in files. Stopped by its pid when the test is done.
class Child {
 public:
  Child(const std::vector<std::string>& command, const std::string& out, const std::string& err)
      : out_(out), err_(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (running()) {
      kill(pid_, SIGTERM);
      if (!Reap(std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        Reap(kGuard);
      }
    }
  }

  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && status_ < 0; }
  void Signal(int signal) {
    if (running()) kill(pid_, signal);
  }

  // Waits for the process to end; its exit status, 128 + the signal that ended it, or -1 when it
  // outlived the guard (it is then killed).
  int Wait() {
    if (running() && !Reap(kGuard)) {
      kill(pid_, SIGKILL);
      Reap(kGuard);
      return -1;
    }
    return status_;
  }

  // Waits until the output holds `needle`; false when the process ended or the guard ran out.
  bool WaitForOutput(const std::string& needle) {
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      if (Out().find(needle) != std::string::npos) return true;
      if (!running() || Reap(std::chrono::milliseconds(0))) {
        return Out().find(needle) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until `done` holds for the output; false when the process ended first or the guard ran
  // out.
  template <typename Done>
  bool WaitUntil(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      if (done(Out())) return true;
      if (!running() || Reap(std::chrono::milliseconds(0))) return done(Out());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

 private:
  template <typename Duration>
  bool Reap(Duration limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      if (done < 0) {
        status_ = 255;
        return true;
      }
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

}  // namespace morla_test

#endif  // TESTS_TOOL_PROCESS_H_
