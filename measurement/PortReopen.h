#pragma once
// Opening a lost port again: the same port, device and words as before, never another device,
// with a pause before each try that begins at 1 s and doubles up to 30 s. An adapter that comes
// back at once is measured again within a second, and one that stays away costs a try every half
// minute. The pauses are the caller's own (`vintrel measure` sleeps until a stop signal, the
// window pumps its messages), and so is everything the user is told about the loss and the
// return; a try that fails is not said, only counted by its pause.
#include <cstdint>
#include <functional>
#include <optional>

#include "measurement/SensorPort.h"

inline constexpr std::int64_t kFirstRetryNanoseconds = 1'000'000'000;
inline constexpr std::int64_t kLastRetryNanoseconds = 30'000'000'000;

// The pause after `pause`: twice it, at most kLastRetryNanoseconds.
std::int64_t NextRetryPause(std::int64_t pause);

// Pauses, then opens `port` on `sensor`, over and over with longer pauses, until an open works:
// its handle. `pauseFor(nanoseconds)` is the caller's pause before a try; once it returns false
// (a stop, or another port opened meanwhile) no more tries are made and nothing is returned.
std::optional<THandle> ReopenAfterPauses(SensorPort& sensor, const PortName& port,
                                         const std::function<bool(std::int64_t)>& pauseFor);
