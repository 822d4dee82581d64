#include "service/MeasureService.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "clock/TimeStampCounter.h"
#include "measurement/CycleBound.h"
#include "measurement/MeasurementCycle.h"
#include "platform/AppendFile.h"
#include "platform/OsError.h"
#include "platform/RunSignals.h"
#include "platform/Scheduling.h"
#include "record/RecordSample.h"
#include "rtl/FloatMath.h"
#include "rtl/PointDecimal.h"
#include "rtl/PrintableText.h"
#include "service/MeasureSummary.h"

namespace {

// The sleep of a wait ends this long before the predicted edge: a twentieth of the charge and
// 2 ms, so that a probe whose charge shortens by up to 5 % between samples (about 1 °C at room
// temperature) and a late wake-up of a few milliseconds still leave the edge to the polling. A
// shorter sleep than 1 ms is not worth its wake-up.
constexpr double kWakeEarlyFraction = 0.05;
constexpr std::int64_t kWakeEarlyNanoseconds = 2'000'000;
constexpr std::int64_t kLeastSleepNanoseconds = 1'000'000;
// The edge is predicted from the shortest of this many latest shown charges.
constexpr std::size_t kChargesPredicting = 3;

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
  bool Calibrate() override;
  int RaisePriority() override {
    saved_ = CurrentThreadPriority();
    return RaiseToRealtimePriority();
  }
  void RestorePriority() override { RestoreThreadPriority(saved_); }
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
  ThreadPriority saved_;
};

// CalibrateClock's steps with sleeps that a stop signal cuts short.
class InterruptibleCalibration final : public CalibrationHost {
 public:
  ThreadPriority SavePriority() override { return CurrentThreadPriority(); }
  void RaisePriority() override { RaiseToRealtimePriority(); }
  void RestorePriority(const ThreadPriority& saved) override { RestoreThreadPriority(saved); }
  void Sleep(unsigned milliseconds) override {
    SleepUntilSteady(SteadyNanoseconds() + std::int64_t{milliseconds} * 1'000'000);
  }
  Reading Read() override { return {GetTimeStamp(), MonotonicRawNanoseconds()}; }
};

bool SystemEnvironment::Calibrate() {
  InterruptibleCalibration host;
  const double rate = MeasureClockMHz(host);
  if (StopSignalled()) {
    return false;
  }
  ClockMHz = rate;
  return true;
}

// A wait whose probe has not answered for this long (and four of its last shown charges) is
// taken for a probe that is not connected: it is said once, and the wait polls only every 10 ms
// so as not to hold a core for nothing. A charge that then ends is not shown, since its edge is
// known only to 10 ms; that cycle is measured again polling all the way, however long it takes.
constexpr std::int64_t kPatienceNanoseconds = 60'000'000'000;
constexpr std::int64_t kSlowPollNanoseconds = 10'000'000;

enum class CycleEnd { kShown, kDisturbed, kEdgeInSleep, kLate, kStopped, kLost };

struct Cycle {
  CycleEnd end = CycleEnd::kStopped;
  double chargeMicroseconds = 0.0;
  CycleReport report;
  std::string failure;  // for kLost
};

class Run {
 public:
  Run(const MeasureOptions& options, SensorPort& port, MeasureEnvironment& env,
      const PublisherFactory& makePublisher)
      : options_(options), port_(port), env_(env), makePublisher_(makePublisher) {}

  MeasureRun Go();

 private:
  Cycle MeasureOnce(bool sleepFirst);
  Cycle Wait(ChargeStamps& stamps, PassHistogram& passes, bool sleepFirst);
  std::uint64_t PatienceCounts() const;
  void Show(const Cycle& cycle);
  bool Reconnect(const std::string& failure);
  std::int64_t SleepBeforeEdgeNanoseconds() const;
  bool KeepsSamples() const { return options_.summary || options_.count != 0; }
  void ReportPublisher();

  const MeasureOptions& options_;
  SensorPort& port_;
  MeasureEnvironment& env_;
  const PublisherFactory& makePublisher_;
  std::unique_ptr<SampleOutput> output_;
  std::unique_ptr<SampleSink> publisher_;
  THandle handle_ = 0;
  PassHistogram raises_;
  std::vector<double> recentCharges_;  // the latest shown charges, newest last
  bool realtimeRefused_ = false;
  bool patient_ = true;  // the next wait may give up polling at full speed
  bool silenceReported_ = false;
  bool conversionFailing_ = false;
  MeasureRun result_;
};

std::int64_t Run::SleepBeforeEdgeNanoseconds() const {
  if (recentCharges_.size() < kChargesPredicting) {
    return 0;
  }
  const double predicted = *std::min_element(recentCharges_.begin(), recentCharges_.end()) * 1000.0;
  const double sleep = predicted * (1.0 - kWakeEarlyFraction) - kWakeEarlyNanoseconds;
  return sleep >= kLeastSleepNanoseconds ? static_cast<std::int64_t>(sleep) : 0;
}

std::uint64_t Run::PatienceCounts() const {
  if (!patient_) {
    return UINT64_MAX;
  }
  double nanoseconds = static_cast<double>(kPatienceNanoseconds);
  for (const double charge : recentCharges_) {
    nanoseconds = std::max(nanoseconds, 4.0 * charge * 1000.0);
  }
  return static_cast<std::uint64_t>(nanoseconds / 1000.0 * ClockMHz);
}

// The polling is the window's (query, test, no sleep), with the stop flag in the place of the
// window's message pump.
Cycle Run::Wait(ChargeStamps& stamps, PassHistogram& passes, bool sleepFirst) {
  const std::int64_t sleep = sleepFirst ? SleepBeforeEdgeNanoseconds() : 0;
  stamps.raiseMark = env_.Stamp();
  port_.RaiseDtr(handle_);
  stamps.start = env_.Stamp();
  stamps.startNanoseconds = env_.SteadyNanoseconds();
  stamps.lastQuietMark = stamps.raiseMark;
  if (sleep > 0) {
    ++result_.slept;
    if (!env_.SleepUntil(stamps.startNanoseconds + sleep)) {
      return {};
    }
  }
  const std::uint64_t patience = PatienceCounts();
  bool slow = false;
  std::uint32_t status = 0;
  bool firstPass = true;
  for (;;) {
    const std::uint64_t queryMark = env_.Stamp();
    if (!firstPass && !slow) {
      passes.Add(queryMark - stamps.lastQuietMark);
    }
    Cycle cycle;
    if (!port_.ReadStatus(handle_, status, cycle.failure)) {
      cycle.end = CycleEnd::kLost;
      return cycle;
    }
    if (status != 0) {
      stamps.stop = env_.Stamp();
      stamps.stopNanoseconds = env_.SteadyNanoseconds();
      cycle.end = slow                     ? CycleEnd::kLate
                  : sleep > 0 && firstPass ? CycleEnd::kEdgeInSleep
                                           : CycleEnd::kShown;
      return cycle;
    }
    stamps.lastQuietMark = queryMark;
    firstPass = false;
    if (env_.StopRequested()) {
      return {};
    }
    if (!slow && queryMark - stamps.start > patience) {
      slow = true;
      if (!silenceReported_) {
        silenceReported_ = true;
        env_.Report("vintrel measure: no input has come on for " +
                    std::to_string(patience / static_cast<std::uint64_t>(ClockMHz) / 1'000'000) +
                    " s since DTR rose; is the probe connected to DTR and CTS, DSR, RI or DCD? "
                    "Polling every 10 ms until it answers");
      }
    }
    if (slow && !env_.SleepUntil(env_.SteadyNanoseconds() + kSlowPollNanoseconds)) {
      return {};
    }
  }
}

Cycle Run::MeasureOnce(bool sleepFirst) {
  ChargeStamps stamps;
  PassHistogram passes;
  const bool raised = options_.realtime && !realtimeRefused_;
  if (raised) {
    if (const int error = env_.RaisePriority(); error != 0) {
      realtimeRefused_ = true;
      env_.Report("vintrel measure: --realtime: SCHED_FIFO was refused (" + OsErrorText(error) +
                  "); measuring at the normal priority");
    }
  }
  Cycle cycle = Wait(stamps, passes, sleepFirst);
  port_.LowerDtr(handle_);
  if (raised && !realtimeRefused_) {
    env_.RestorePriority();
  }
  if (cycle.end != CycleEnd::kShown) {
    return cycle;
  }
  const auto counts = static_cast<std::int64_t>(stamps.stop - stamps.start);
  cycle.chargeMicroseconds = StoreDouble(Divide(static_cast<long double>(counts), ClockMHz));
  cycle.report = JudgeCharge(stamps, passes, raises_, ClockMHz);
  ++result_.cycles;
  if (!cycle.report.shown) {
    ++result_.disturbed;
    cycle.end = CycleEnd::kDisturbed;
  }
  return cycle;
}

void Run::Show(const Cycle& cycle) {
  patient_ = true;
  if (silenceReported_) {
    silenceReported_ = false;
    env_.Report("vintrel measure: the probe answers again");
  }
  recentCharges_.push_back(cycle.chargeMicroseconds);
  if (recentCharges_.size() > kChargesPredicting) {
    recentCharges_.erase(recentCharges_.begin());
  }
  // A formula that fails and a temperature that no record holds are one failure, said once.
  const auto failed = [this, &cycle](const std::string& why) {
    if (!conversionFailing_) {
      env_.Report("vintrel measure: the charge time " +
                  PointDecimalText(cycle.chargeMicroseconds, 2) +
                  " us gives no temperature with these A and B: " + why);
      conversionFailing_ = true;
    }
  };
  double temperature = 0.0;
  try {
    temperature = TemperatureFromCharge(cycle.chargeMicroseconds, options_.a, options_.b);
  } catch (const Exception& error) {
    failed(error.Message());
    return;
  }
  if (!RecordHoldsTemperature(temperature)) {
    failed(std::string("the result lies beyond ±") + PointDecimalText(kRecordTemperatureLimit, 0) +
           " °C");
    return;
  }
  conversionFailing_ = false;
  ++result_.shown;
  const RecordSample sample{env_.UnixMilliseconds(), options_.port, cycle.chargeMicroseconds,
                            temperature, cycle.report.boundMicroseconds};
  if (const std::string message = output_->Write(sample); !message.empty()) {
    env_.Report("vintrel measure: " + message);
  }
  if (publisher_) {
    publisher_->Take(sample);
  }
  if (KeepsSamples()) {
    result_.charges.push_back(cycle.chargeMicroseconds);
    result_.temperatures.push_back(temperature);
    result_.bounds.push_back(cycle.report.boundMicroseconds);
  }
}

void Run::ReportPublisher() {
  if (!publisher_) {
    return;
  }
  for (const SinkReport& report : publisher_->TakeReports()) {
    env_.Report("vintrel measure: " + report.text);
  }
}

// Tries the same device again, each time after a longer pause; false when a stop came first.
bool Run::Reconnect(const std::string& failure) {
  env_.Report("vintrel measure: " + failure + ". Trying to open it again");
  port_.Close(handle_);
  handle_ = 0;
  raises_.Clear();
  recentCharges_.clear();
  std::int64_t pause = kFirstRetryNanoseconds;
  for (;;) {
    if (!env_.SleepUntil(env_.SteadyNanoseconds() + pause)) {
      return false;
    }
    try {
      port_.Open(kOnlyPort, handle_);
    } catch (const EPortError&) {
      pause = std::min(pause * 2, kLastRetryNanoseconds);
      continue;
    }
    ++result_.reconnects;
    env_.Report("vintrel measure: " + port_.DeviceOfHandle(handle_) + " is back; measuring again");
    return true;
  }
}

MeasureRun Run::Go() {
  try {
    port_.Open(kOnlyPort, handle_);
  } catch (const EPortError& error) {
    env_.Report("vintrel measure: " + error.Message());
    result_.exitCode = 1;
    return result_;
  }
  std::string error;
  output_ = SampleOutput::Open(options_.output, options_.format, error);
  if (!output_) {
    port_.Close(handle_);
    env_.Report("vintrel measure: " + error);
    result_.exitCode = 1;
    return result_;
  }
  if (makePublisher_) {
    // The publisher's threads leave the stop signals to this one, whose blocked write they end.
    const RunSignalsBlocked blocked;
    publisher_ = makePublisher_();
  }
  env_.Report("vintrel measure: calibrating the clock (about a second)");
  if (env_.Calibrate()) {
    env_.Report("vintrel measure: the counter runs at " + PointDecimalText(ClockMHz, 3) +
                " MHz; measuring " + options_.port);
    const auto every = static_cast<std::int64_t>(std::llround(options_.everySeconds * 1e9));
    std::int64_t due = env_.SteadyNanoseconds();  // when the next sample's cycle is to start
    std::int64_t rested = due;                    // when the probe has discharged
    bool sleepFirst = true;
    while (options_.count == 0 || result_.shown < options_.count) {
      if (!env_.SleepUntil(std::max(due, rested)) || output_->ReaderGone()) {
        break;
      }
      if (env_.TakeReopenRequest()) {
        if (const std::string message = output_->Reopen(); !message.empty()) {
          env_.Report("vintrel measure: " + message);
        }
      }
      const Cycle cycle = MeasureOnce(sleepFirst);
      rested = env_.SteadyNanoseconds() + kRestNanoseconds;
      ReportPublisher();
      sleepFirst = true;
      if (cycle.end == CycleEnd::kStopped) {
        break;
      }
      if (cycle.end == CycleEnd::kLost) {
        if (!Reconnect(cycle.failure)) {
          break;
        }
        rested = env_.SteadyNanoseconds() + kRestNanoseconds;
        due = rested;
        continue;
      }
      if (cycle.end == CycleEnd::kEdgeInSleep) {
        ++result_.edgesInSleep;
        recentCharges_.clear();
        sleepFirst = false;
        continue;
      }
      if (cycle.end == CycleEnd::kLate) {
        ++result_.late;
        patient_ = false;
        sleepFirst = false;
        continue;
      }
      if (cycle.end == CycleEnd::kShown) {
        Show(cycle);
        // The samples keep to their grid: one measured again comes late, the next on time again.
        // A run that fell behind by more than an interval (a charge longer than the interval)
        // goes on from now, without a burst of samples to catch up.
        due += every;
        if (due + every < rested) {
          due = rested;
        }
      }
    }
  }
  port_.LowerDtr(handle_);
  port_.Close(handle_);
  if (const std::string message = output_->Flush(); !message.empty()) {
    env_.Report("vintrel measure: " + message);
  }
  if (output_->Unwritten() != 0) {
    env_.Report("vintrel measure: " + output_->UnwrittenMessage());
    result_.exitCode = 1;
  }
  if (publisher_) {
    publisher_->Stop();
    ReportPublisher();
  }
  if (options_.summary) {
    std::string text =
        SummaryText(Summarize(result_.charges, result_.temperatures, result_.bounds));
    text += "cycles: " + std::to_string(result_.cycles + result_.edgesInSleep + result_.late) +
            " measured, " + std::to_string(result_.shown) +
            " shown; measured again: " + std::to_string(result_.disturbed) + " disturbed, " +
            std::to_string(result_.edgesInSleep) + " ended in the sleep before the edge, " +
            std::to_string(result_.late) + " after the polling had slowed";
    env_.Report(text);
  }
  return result_;
}

}  // namespace

std::unique_ptr<MeasureEnvironment> SystemMeasureEnvironment() {
  return std::make_unique<SystemEnvironment>();
}

SampleOutput::SampleOutput(std::string path, RecordFormat format,
                           std::unique_ptr<RecordWriter> writer)
    : path_(std::move(path)), format_(format), writer_(std::move(writer)) {}

std::unique_ptr<SampleOutput> SampleOutput::Open(const std::string& path, RecordFormat format,
                                                 std::string& error) {
  if (!path.empty()) {
    Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path, format);
    if (!opened) {
      error = opened.Message();
      return nullptr;
    }
    return std::unique_ptr<SampleOutput>(new SampleOutput(path, format, std::move(*opened)));
  }
  auto output = std::unique_ptr<SampleOutput>(new SampleOutput(path, format, nullptr));
  std::shared_ptr<bool> gone = output->readerGone_;
  output->writer_ =
      std::make_unique<RecordWriter>("the standard output", [gone](const std::string& line) {
        const int result = WriteStandardOutput(line);
        *gone = *gone || result == EPIPE;
        return result;
      });
  if (format == RecordFormat::kCsv) {
    if (const int failed = WriteStandardOutput(std::string(kCsvHeader) + "\n"); failed != 0) {
      error = "Cannot write to the standard output: " + OsErrorText(failed);
      return nullptr;
    }
  }
  return output;
}

std::string SampleOutput::Write(const RecordSample& sample) {
  return writer_->Add(FormatSample(sample, format_));
}

std::string SampleOutput::Reopen() {
  if (path_.empty()) {
    return {};
  }
  Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path_, format_);
  if (!opened) {
    return opened.Message() + "; going on with the file as it was opened";
  }
  (*opened)->TakeOver(*writer_);
  writer_ = std::move(*opened);
  return writer_->Flush();
}

std::string SampleOutput::Flush() {
  return writer_->Flush();
}

std::uint64_t SampleOutput::Unwritten() const {
  return ReaderGone() ? 0 : writer_->Unwritten();
}

std::string SampleOutput::UnwrittenMessage() const {
  return writer_->UnwrittenMessage();
}

MeasureRun RunMeasure(const MeasureOptions& options, SensorPort& port, MeasureEnvironment& env,
                      const PublisherFactory& publisher) {
  return Run(options, port, env, publisher).Go();
}
