#include "service/MeasureEnvironment.h"

#include <algorithm>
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

// The least time between two watchdog pings: a second, or a quarter of the manager's interval
// when that is shorter.
std::int64_t PingGap(std::int64_t watchdog) {
  return watchdog > 0 ? std::min(kSecond, watchdog / 4) : kSecond;
}

class SystemEnvironment final : public MeasureEnvironment {
 public:
  SystemEnvironment() {
    if (const int error = InstallRunSignals(); error != 0) {
      Report("vintrel measure: cannot install the signal handlers: " + OsErrorText(error));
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
    const bool ping = watchdog_ > 0 && gate_.Alive(thread, now);
    const std::lock_guard<std::mutex> lock(notifyMutex_);
    SendLocked(ping ? "WATCHDOG=1" : "", now);
  }
  void LeaveThread(std::size_t thread) override { gate_.Leave(thread); }
  std::int64_t AliveEveryNanoseconds() override { return listens_ ? PingGap(watchdog_) / 2 : 0; }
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
  // Sends `state` and the pending status when a second has passed since the last status, in one
  // datagram; nothing when both are empty.
  void SendLocked(std::string state, std::int64_t now) {
    if (!pendingStatus_.empty() && (!statusSent_ || now - statusSentAt_ >= kSecond)) {
      state += (state.empty() ? "STATUS=" : "\nSTATUS=") + pendingStatus_;
      pendingStatus_.clear();
      statusSent_ = true;
      statusSentAt_ = now;
    }
    if (state.empty()) {
      return;
    }
    if (const int error = NotifyServiceManager(state); error != 0 && !notifyFailed_) {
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
  const std::int64_t watchdog_ = listens_ ? ServiceWatchdogNanoseconds() : 0;
  LivenessGate gate_{PingGap(watchdog_)};
  std::mutex notifyMutex_;
  std::string pendingStatus_;
  bool statusSent_ = false;
  std::int64_t statusSentAt_ = 0;
  bool notifyFailed_ = false;
};

}  // namespace

std::unique_ptr<MeasureEnvironment> SystemMeasureEnvironment() {
  return std::make_unique<SystemEnvironment>();
}
