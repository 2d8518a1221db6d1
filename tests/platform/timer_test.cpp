// The one-shot timer: debounced restarts, stop, and stop from inside the callback.
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vorn::platform {
namespace {

using namespace std::chrono_literals;

// Polls about once a millisecond and returns as soon as v reaches want. A larger count passes too,
// so tests that need an exact count check it separately.
bool WaitFor(const std::atomic<int>& v, int want, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (v.load() < want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return v.load() >= want;
}

TEST(TimerTest, RestartsDebounceIntoOneRun) {
  std::atomic<int> fired{0};
  Timer t([&] { fired++; });
  for (int i = 0; i < 20; i++) {
    // Restarts come about 2 ms apart, well inside the 30 ms delay, but the loop lasts at least 40
    // ms, so a first deadline that was not pushed back would fire during it.
    t.Restart(30ms);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(WaitFor(fired, 1, 5s));
  // Leaves time for a surplus second run to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired.load(), 1);
  t.Restart(1ms);
  EXPECT_TRUE(WaitFor(fired, 2, 5s)) << "the timer can be armed again";
}

TEST(TimerTest, StopPreventsThePendingRun) {
  std::atomic<int> fired{0};
  Timer t([&] { fired++; });
  t.Restart(50ms);
  EXPECT_TRUE(t.Pending());
  t.Stop();
  EXPECT_FALSE(t.Pending());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fired.load(), 0);
}

TEST(TimerTest, StopWaitsForARunningCallbackAndWorksFromInsideIt) {
  std::atomic<int> started{0}, finished{0};
  Timer* self = nullptr;
  Timer t([&] {
    started++;
    self->Stop();  // from inside: returns at once
    // Keeps the callback busy while the test thread calls Stop, so finished is 1 afterwards only
    // if that call waited.
    std::this_thread::sleep_for(50ms);
    finished++;
  });
  // Must be set before the timer is armed, since the callback dereferences it.
  self = &t;
  t.Restart(1ms);
  ASSERT_TRUE(WaitFor(started, 1, 5s));
  t.Stop();
  EXPECT_EQ(finished.load(), 1) << "Stop returned while the callback ran";
}

TEST(TimerTest, DestructionCancelsThePendingRun) {
  // Declared outside the block so that the counter outlives the timer and can be read after its
  // destruction.
  std::atomic<int> fired{0};
  {
    Timer t([&] { fired++; });
    t.Restart(30ms);
  }
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
}  // namespace vorn::platform
