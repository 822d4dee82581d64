#include "notify/LivenessGate.h"

#include <algorithm>

std::int64_t WatchdogPingGap(std::int64_t intervalNanoseconds) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  if (intervalNanoseconds <= 0) {
    return kSecond;
  }
  return std::clamp(intervalNanoseconds / 4, kLeastPingGapNanoseconds, kSecond);
}

std::size_t LivenessGate::Enlist() {
  const std::lock_guard<std::mutex> lock(mutex_);
  threads_.push_back(State::kWaited);
  return threads_.size() - 1;
}

void LivenessGate::Leave(std::size_t thread) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (thread < threads_.size()) {
    threads_[thread] = State::kGone;
  }
}

bool LivenessGate::Alive(std::size_t thread, std::int64_t now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (thread >= threads_.size() || threads_[thread] == State::kGone) {
    return false;
  }
  threads_[thread] = State::kAlive;
  if (pinged_ && now - lastPing_ < leastGap_) {
    return false;
  }
  if (std::any_of(threads_.begin(), threads_.end(),
                  [](State state) { return state == State::kWaited; })) {
    return false;
  }
  for (State& state : threads_) {
    if (state == State::kAlive) {
      state = State::kWaited;
    }
  }
  pinged_ = true;
  lastPing_ = now;
  return true;
}
