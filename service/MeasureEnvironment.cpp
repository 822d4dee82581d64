#include "service/MeasureEnvironment.h"

#include <chrono>
#include <string_view>

#include "clock/TimeStampCounter.h"
#include "platform/AppendFile.h"
#include "platform/OsError.h"
#include "platform/RunSignals.h"
#include "platform/Scheduling.h"
#include "rtl/PrintableText.h"

namespace {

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

 private:
  static ThreadPriority& Saved() {
    thread_local ThreadPriority saved;
    return saved;
  }
};

}  // namespace

std::unique_ptr<MeasureEnvironment> SystemMeasureEnvironment() {
  return std::make_unique<SystemEnvironment>();
}
