#pragma once
// LivenessGate decides when a watchdog ping may be sent on behalf of several threads: a ping
// stands for every enlisted thread, so it is due only once each of them has said that it is
// alive since the last ping, and no sooner than `leastGap` after that ping. A thread that has
// ended leaves the gate and is no longer waited for; a ping is then due as soon as the others
// have said so. A gate with no thread enlisted never gives a ping.
//
// Safe to call from several threads at once. The times are the caller's (any steady clock in
// nanoseconds); the gate reads no clock of its own. It does not guarantee that a ping is ever
// due: a thread that never says it is alive holds them all back, which is what the watchdog is
// for.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// The least time between two watchdog pings for a manager's interval of `intervalNanoseconds`
// (0 or less: not known): a quarter of it, so that an interval holds four chances for a ping, but
// no more than a second and no less than kLeastPingGapNanoseconds, so that a tiny interval does
// not have the threads wake and send thousands of times a second (an interval under four times
// that gets fewer chances); a second when the interval is not known.
constexpr std::int64_t kLeastPingGapNanoseconds = 100'000'000;
std::int64_t WatchdogPingGap(std::int64_t intervalNanoseconds);

class LivenessGate {
 public:
  explicit LivenessGate(std::int64_t leastGapNanoseconds) : leastGap_(leastGapNanoseconds) {}

  // A new thread to wait for; its number for Alive and Leave.
  std::size_t Enlist();
  // The thread `thread` has ended; a number never enlisted or already gone is ignored.
  void Leave(std::size_t thread);
  // The thread `thread` is alive at `now`. True when that makes a ping due; the caller sends it,
  // and the next ping waits for every thread again.
  bool Alive(std::size_t thread, std::int64_t now);

 private:
  enum class State { kWaited, kAlive, kGone };

  std::mutex mutex_;
  const std::int64_t leastGap_;
  std::vector<State> threads_;
  bool pinged_ = false;
  std::int64_t lastPing_ = 0;
};
