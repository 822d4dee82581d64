// The stop of a headless run as the threads of several devices see it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/RunSignals.h"
#include "platform/Scheduling.h"

namespace {

constexpr std::int64_t kMinute = 60'000'000'000;

// A stop wakes every thread's sleep, not only the one that reads the wake-up first; a thread
// left asleep would hold the run's end for the rest of its interval or back-off.
TEST(RunSignals, AStopWakesTheSleepsOfEveryThread) {
  ASSERT_EQ(InstallRunSignals(), 0);
  ClearRunSignalsForTest();
  std::atomic<int> asleep{0};
  std::vector<int> reached(3, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < reached.size(); ++i) {
    threads.emplace_back([&asleep, &reached, i] {
      ++asleep;
      reached[i] = SleepUntilSteady(SteadyNanoseconds() + kMinute) ? 1 : 0;
    });
  }
  while (asleep.load() < static_cast<int>(reached.size())) {
    std::this_thread::yield();
  }
  SignalStopForTest();
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(reached, std::vector<int>(reached.size(), 0));
  // Once cleared, a sleep lasts to its deadline again.
  ClearRunSignalsForTest();
  const std::int64_t start = SteadyNanoseconds();
  EXPECT_TRUE(SleepUntilSteady(start + 2'000'000));
  EXPECT_GE(SteadyNanoseconds() - start, 2'000'000);
}

}  // namespace
