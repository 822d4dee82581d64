#include "service/MeasureEnvironment.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <system_error>

#include "clock/TimeStampCounter.h"
#include "notify/LivenessGate.h"
#include "platform/AppendFile.h"
#include "platform/OsError.h"
#include "platform/RunSignals.h"
#include "platform/Scheduling.h"
#include "platform/ServiceManager.h"
#include "rtl/PrintableText.h"

Result<std::thread> MeasureEnvironment::StartThread(std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error& error) {
    return Failure{OsErrorText(error.code().value())};
  }
}

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// The least time between two watchdog pings (notify/LivenessGate.h); 0: no pings. Variables that
// cannot be read still get a ping every second: a manager that set them wants pings, and one
// that did not ignores them.
std::int64_t PingGap(const ServiceWatchdog& watchdog) {
  switch (watchdog.kind) {
    case ServiceWatchdog::Kind::kNone:
      return 0;
    case ServiceWatchdog::Kind::kInterval:
      return WatchdogPingGap(watchdog.nanoseconds);
    case ServiceWatchdog::Kind::kUnreadable:
      break;
  }
  return kSecond;
}

// Whether one of the lines of `text` is `line`.
bool HasLine(std::string_view text, std::string_view line) {
  for (;;) {
    const std::size_t end = text.find('\n');
    if (text.substr(0, end) == line) {
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
    text.remove_prefix(end + 1);
  }
}

class SystemEnvironment final : public MeasureEnvironment {
 public:
  SystemEnvironment() {
    if (const int error = InstallRunSignals(); error != 0) {
      Report("vintrel measure: cannot install the signal handlers: " + OsErrorText(error));
    }
    if (watchdog_.kind == ServiceWatchdog::Kind::kUnreadable) {
      Report("vintrel measure: " + watchdog_.problem + "; the watchdog is pinged every second");
    } else if (watchdog_.kind == ServiceWatchdog::Kind::kInterval &&
               watchdog_.nanoseconds < 4 * kLeastPingGapNanoseconds) {
      Report("vintrel measure: the watchdog's interval (WATCHDOG_USEC=" +
             std::to_string(watchdog_.nanoseconds / 1000) +
             " microseconds) is under 0.4 s, and its pings are at least 0.1 s apart: a cycle "
             "that is late may have the service manager stop the run. Set WatchdogSec= to a "
             "second or more");
    }
  }
  std::uint64_t Stamp() override { return GetTimeStamp(); }
  std::int64_t SteadyNanoseconds() override { return ::SteadyNanoseconds(); }
  std::int64_t UnixMilliseconds() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool SleepUntil(std::int64_t deadline) override { return SleepUntilSteady(deadline); }
  bool StopRequested() override { return StopSignalled(); }
  bool TakeReopenRequest() override { return TakeHangupSignal(); }
  bool Calibrate() override {
    const double rate = MeasureSystemClockMHz([](unsigned milliseconds) {
      SleepUntilSteady(::SteadyNanoseconds() + std::int64_t{milliseconds} * 1'000'000);
    });
    if (StopSignalled()) {
      return false;
    }
    ClockMHz = rate;
    return true;
  }
  // Each device's thread raises and restores its own priority.
  int RaisePriority() override {
    Saved() = CurrentThreadPriority();
    return RaiseToRealtimePriority();
  }
  void RestorePriority() override { RestoreThreadPriority(Saved()); }
  // A message that the standard error does not take (its reader stopped reading) is let go once
  // a stop has come, rather than hold the run. Messages carry device texts, paths and the words
  // of others (a broker, the OS), so each of their lines reaches the terminal as PrintableText.
  void Report(const std::string& line) override {
    const std::lock_guard<std::mutex> lock(reportMutex_);
    std::string shown;
    for (std::size_t begin = 0;;) {
      const std::size_t end = line.find('\n', begin);
      shown += PrintableText(std::string_view(line).substr(begin, end - begin));
      if (end == std::string::npos) {
        break;
      }
      shown += '\n';
      begin = end + 1;
    }
    static_cast<void>(WriteStandardError(shown + "\n"));
  }

  void Ready() override { Notify("READY=1"); }
  std::size_t EnlistThread() override { return gate_.Enlist(); }
  void Alive(std::size_t thread) override {
    if (!listens_) {
      return;
    }
    const std::int64_t now = ::SteadyNanoseconds();
    const bool ping = pingGap_ > 0 && gate_.Alive(thread, now);
    const std::lock_guard<std::mutex> lock(notifyMutex_);
    SendLocked(ping ? "WATCHDOG=1" : "", now);
  }
  void LeaveThread(std::size_t thread) override { gate_.Leave(thread); }
  std::int64_t AliveEveryNanoseconds() override {
    return listens_ ? (pingGap_ > 0 ? pingGap_ : kSecond) / 2 : 0;
  }
  void Status(const std::string& line) override {
    if (!listens_) {
      return;
    }
    const std::lock_guard<std::mutex> lock(notifyMutex_);
    pendingStatus_ = line;
    SendLocked("", ::SteadyNanoseconds());
  }
  void Stopping() override { Notify("STOPPING=1"); }

 private:
  void Notify(const std::string& state) {
    if (!listens_) {
      return;
    }
    const std::lock_guard<std::mutex> lock(notifyMutex_);
    SendLocked(state, ::SteadyNanoseconds());
  }
  // Sends what is owed, `state` and the pending status when a second has passed since the last
  // status, in one datagram; nothing when all are empty. The send never waits: when the socket's
  // queue is full the datagram is dropped, and of it READY=1 and STOPPING=1 are owed to the next
  // (which the next Alive or Status sends, if one comes), the status is pending again unless a
  // newer one is, and a ping is let go (the next one follows).
  void SendLocked(std::string state, std::int64_t now) {
    if (!owed_.empty()) {
      state = owed_ + (state.empty() ? "" : "\n" + state);
      owed_.clear();
    }
    std::string status;
    if (!pendingStatus_.empty() && (!statusSent_ || now - statusSentAt_ >= kSecond)) {
      status = std::move(pendingStatus_);
      pendingStatus_.clear();
      state += (state.empty() ? "STATUS=" : "\nSTATUS=") + status;
      statusSent_ = true;
      statusSentAt_ = now;
    }
    if (state.empty()) {
      return;
    }
    const int error = NotifyServiceManager(state);
    if (error == EAGAIN) {
      for (const std::string_view kept : {"READY=1", "STOPPING=1"}) {
        if (HasLine(state, kept)) {
          if (!owed_.empty()) {
            owed_ += '\n';
          }
          owed_ += kept;
        }
      }
      if (pendingStatus_.empty()) {
        pendingStatus_ = std::move(status);
      }
      if (!queueFullSaid_) {
        queueFullSaid_ = true;
        Report(
            "vintrel measure: the service manager does not read NOTIFY_SOCKET (its queue is "
            "full): notifications are dropped rather than waited for, and the run measures on");
      }
    } else if (error != 0 && !notifyFailed_) {
      notifyFailed_ = true;
      Report("vintrel measure: cannot notify the service manager at NOTIFY_SOCKET: " +
             OsErrorText(error));
    }
  }

  static ThreadPriority& Saved() {
    thread_local ThreadPriority saved;
    return saved;
  }

  std::mutex reportMutex_;
  const bool listens_ = ServiceManagerListens();
  const ServiceWatchdog watchdog_ = ReadServiceWatchdog();
  const std::int64_t pingGap_ = PingGap(watchdog_);  // 0: no pings
  LivenessGate gate_{pingGap_ > 0 ? pingGap_ : kSecond};
  std::mutex notifyMutex_;
  std::string pendingStatus_;
  bool statusSent_ = false;
  std::int64_t statusSentAt_ = 0;
  std::string owed_;  // READY=1 and STOPPING=1 of a datagram that the full queue refused
  bool queueFullSaid_ = false;
  bool notifyFailed_ = false;
};

}  // namespace

std::unique_ptr<MeasureEnvironment> SystemMeasureEnvironment() {
  return std::make_unique<SystemEnvironment>();
}
