#pragma once

// A child process whose standard streams the test reads while it runs, and whose every wait is
// bounded: a child still running at the end of a wait is killed and the wait reports it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/pgfixture/fixture.h"

namespace veltrane::testing {

class Child {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts argv[0] (looked up in PATH) with this process's environment less its libpq variables,
  // plus `env`. Standard input is a pipe that stays open until CloseStdin().
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> env_strings = ChildEnvironment(env);
    std::vector<char*> c_argv = CStringArray(argv);
    std::vector<char*> c_env = CStringArray(env_strings);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      start_error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child gets the default signal actions and an empty mask whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int spawn_error =
        posix_spawnp(&pid_, c_argv[0], &actions, &attr, c_argv.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawn_error != 0) {
      close(in[1]);
      close(out[0]);
      close(err[0]);
      pid_ = -1;
      start_error_ = argv[0] + ": " + std::strerror(spawn_error);
      return;
    }
    stdin_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (Running()) {
      kill(pid_, SIGKILL);
      Reap(true);
    }
    CloseStdin();
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  // Empty when the child started.
  const std::string& StartError() const { return start_error_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

  void WriteStdin(std::string_view data) {
    while (stdin_ >= 0 && !data.empty()) {
      const ssize_t n = write(stdin_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  bool Running() {
    Reap(false);
    return pid_ > 0 && !status_;
  }
  void Signal(int signal) {
    if (Running()) kill(pid_, signal);
  }

  // The child's peak resident memory in KiB once it has ended, counting what it shared with
  // this process until its exec.
  long MaxRssKiB() const { return usage_.ru_maxrss; }

  // Reads output until `done` holds for the child's standard output or `limit` passes.
  bool WaitForOutput(const std::function<bool(const std::string& out)>& done,
                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done(out_)) {
      if (Clock::now() >= deadline || (!Running() && fds_[0] < 0 && fds_[1] < 0)) return false;
      Pump(50);
    }
    return true;
  }

  // Waits for the child to end and its streams to close. After `limit` the child is killed
  // and nullopt returned; otherwise the wait status.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Running() || fds_[0] >= 0 || fds_[1] >= 0) {
      if (Clock::now() >= deadline) {
        if (Running()) {
          kill(pid_, SIGKILL);
          Reap(true);
        }
        return std::nullopt;
      }
      Pump(50);
    }
    return status_;
  }

 private:
  void Pump(int timeout_ms) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return;
    }
    if (poll(fds, 2, timeout_ms) <= 0) return;
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds_[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
  }

  void Reap(bool block) {
    if (pid_ <= 0 || status_) return;
    int status = 0;
    pid_t r;
    while ((r = wait4(pid_, &status, block ? 0 : WNOHANG, &usage_)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = status;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  rusage usage_{};
  int stdin_ = -1;
  int fds_[2] = {-1, -1};
  std::string out_;
  std::string err_;
  std::string start_error_;
};

}  // namespace veltrane::testing
