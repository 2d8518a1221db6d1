// Runs one engine's part of a benchmark in a child process of its own, so that neither
// engine inherits the other's heap, freed memory or warmed allocator, and each repetition
// starts from a fresh process as an application does.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace vorn::bench {

// fn() runs in a forked child; its result (trivially copyable) comes back through a pipe.
// peakRssKiB, when given, receives the child's peak resident memory. A child that dies or
// sends nothing ends the benchmark with `what` on stderr (exit status 2).
template <typename Fn>
auto InChild(const char* what, Fn&& fn, double* peakRssKiB = nullptr) {
  using R = decltype(fn());
  static_assert(std::is_trivially_copyable_v<R>, "a child's result crosses a pipe as bytes");
  int fds[2];
  if (pipe(fds) != 0) {
    std::fprintf(stderr, "vorn-bench: pipe failed\n");
    std::_Exit(2);
  }
  std::fflush(stdout);  // buffered output would otherwise print twice
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    R r = fn();
    std::fflush(stdout);
    std::fflush(stderr);
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::_Exit(3);
    std::_Exit(0);
  }
  close(fds[1]);
  R r{};
  const bool got = pid > 0 && read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  close(fds[0]);
  int status = 0;
  struct rusage ru{};
  if (pid > 0) wait4(pid, &status, 0, &ru);
  if (!got) {
    std::fprintf(stderr, "vorn-bench: %s failed\n", what);
    std::_Exit(2);
  }
  if (peakRssKiB != nullptr) *peakRssKiB = static_cast<double>(ru.ru_maxrss);
  return r;
}

}  // namespace vorn::bench
