// A call that may never return, run in a child process under a time limit.
// The emulated machine's access budget ends a loop that touches a device;
// a loop over memory alone (a walk of shared data that never ends) touches
// none, so only a clock can bound it. The limit is a bound on a hang, not a
// speed goal: a call that finishes takes microseconds.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>

namespace support {

inline constexpr int kHangSeconds = 10;

// What became of the call: its result when it returned, otherwise why not.
template <typename T>
struct Bounded {
  bool returned = false;
  std::string failure;  // "still running after 10 s", "ended by signal 11", ...
  T value{};
};

// Runs fn in a forked child and hands back its result. What fn changes stays
// in the child: fn returns everything the test compares.
template <typename T>
Bounded<T> RunBounded(const std::function<T()>& fn, int seconds = kHangSeconds) {
  static_assert(std::is_trivially_copyable_v<T>);
  Bounded<T> out;
  int fds[2];
  if (pipe(fds) != 0) {
    out.failure = "pipe failed";
    return out;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    out.failure = "fork failed";
    return out;
  }
  if (pid == 0) {
    close(fds[0]);
    const T value = fn();
    const bool written = write(fds[1], &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value));
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  pollfd p = {fds[0], POLLIN, 0};
  if (poll(&p, 1, seconds * 1000) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    out.failure = "still running after " + std::to_string(seconds) + " s";
    return out;
  }
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&out.value);
  while (got < sizeof(T)) {
    const ssize_t n = read(fds[0], bytes + got, sizeof(T) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got == sizeof(T) && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    out.returned = true;
  } else if (WIFSIGNALED(status)) {
    out.failure = "ended by signal " + std::to_string(WTERMSIG(status));
  } else {
    out.failure = "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

}  // namespace support
