#include "platform/timer.h"

namespace vorn::platform {

Timer::Timer(std::function<void()> callback) : callback_(std::move(callback)) {
  worker_ = std::thread([this] { loop(); });
}

Timer::~Timer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    quit_ = true;
    armed_ = false;
  }
  cv_.notify_all();
  worker_.join();
}

void Timer::Restart(std::chrono::nanoseconds delay) { RestartAt(std::chrono::steady_clock::now() + delay); }

void Timer::RestartAt(std::chrono::steady_clock::time_point deadline) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A later deadline needs no wake-up: the worker wakes at the earlier one, sees the
    // deadline moved and sleeps again. Restarting on every write thus costs no syscall.
    wake = !armed_ || deadline < deadline_;
    armed_ = true;
    deadline_ = deadline;
  }
  if (wake) cv_.notify_all();
}

void Timer::Stop() {
  std::unique_lock<std::mutex> lk(mu_);
  armed_ = false;
  cv_.notify_all();
  if (std::this_thread::get_id() == worker_.get_id()) return;
  cv_.wait(lk, [this] { return !running_; });
}

bool Timer::Pending() {
  std::lock_guard<std::mutex> lk(mu_);
  return armed_;
}

void Timer::loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!quit_) {
    if (!armed_) {
      cv_.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() < deadline_) {
      cv_.wait_until(lk, deadline_);
      continue;
    }
    armed_ = false;
    running_ = true;
    lk.unlock();
    callback_();
    lk.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace vorn::platform
