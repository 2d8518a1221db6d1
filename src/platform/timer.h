// A one-shot timer that runs its callback on one long-lived thread of its own.
//
// Restart is cheap (no thread is created per restart), so it can debounce: every Restart
// moves the deadline, and the callback runs once, delay after the last Restart. All
// operations are safe from any thread. Stop cancels a pending run; called from another
// thread it also waits for a running callback to finish, and called from inside the
// callback it returns at once. No callback starts after Stop returns (until the next
// Restart) nor after destruction. The timer must not be destroyed from its own callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vorn::platform {

class Timer {
 public:
  explicit Timer(std::function<void()> callback);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire delay from now, replacing any pending deadline.
  void Restart(std::chrono::nanoseconds delay);
  // Arms the timer to fire at deadline, replacing any pending deadline. Only a deadline
  // earlier than the pending one wakes the timer's thread, so a caller that restarts on
  // every write should pass a deadline that does not jitter (an absolute bound as is).
  void RestartAt(std::chrono::steady_clock::time_point deadline);
  // Disarms the timer; see the class comment for how it waits.
  void Stop();
  // True while a deadline is pending.
  bool Pending();

 private:
  void loop();

  std::function<void()> callback_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool running_ = false;  // the callback is executing
  bool quit_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread worker_;
};

}  // namespace vorn::platform
