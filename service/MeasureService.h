#pragma once
// The headless measurement behind `vintrel measure`: one sample every interval from one probe,
// to the standard output or a record file, until a count is reached or a stop signal arrives.
//
// A cycle is the window's: DTR up, stamp, poll the modem inputs until one comes on, stamp, DTR
// down, judged by the same bound rule (CycleBound.h), so a disturbed cycle is never written but
// measured again after the 500 ms rest. Unlike the window's wait it does not poll the whole
// charge: once shown cycles have given the probe's charge time, the wait sleeps until a little
// before the edge they predict and polls from there. A charge that ended during that sleep has no
// honest stop stamp; that cycle is measured again with no sleep, so a prediction that was wrong
// costs a cycle and never a reading.
//
// A probe that gives no input for a minute (or four of its last charges) is said once, and the
// wait then polls every 10 ms instead of holding a core; a charge that ends after that is
// measured again, polling all the way.
//
// Cycles never start closer than the rest after the end of the one before. A lost device is
// said once, opened again (the same device, never another) with a back-off from 1 s to 30 s,
// and the reconnect said once. Messages go through the environment's Report, one line each; the
// samples go only to the output.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/SensorPort.h"
#include "record/RecordSample.h"
#include "record/RecordWriter.h"
#include "rtl/ProbeCoefficients.h"
#include "sink/SampleSink.h"

struct MeasureOptions {
  std::string port;  // the device text: a path, sim, sim:TEMP or sim:TEMP,steady
  double a = kDefaultCoefficientA;
  double b = kDefaultCoefficientB;
  double everySeconds = 1.0;
  std::uint64_t count = 0;  // samples before the run ends; 0: until stopped
  RecordFormat format = RecordFormat::kCsv;
  std::string output;  // a record file to append to; empty: the standard output
  bool summary = false;
  bool realtime = false;
};

inline constexpr std::int64_t kRestNanoseconds = 500'000'000;
inline constexpr std::int64_t kFirstRetryNanoseconds = 1'000'000'000;
inline constexpr std::int64_t kLastRetryNanoseconds = 30'000'000'000;

// The clocks, sleeps, signals and messages of a run; the program's own is
// SystemMeasureEnvironment, tests give theirs.
class MeasureEnvironment {
 public:
  virtual ~MeasureEnvironment() = default;
  virtual std::uint64_t Stamp() = 0;             // the counter that ClockMHz describes
  virtual std::int64_t SteadyNanoseconds() = 0;  // CLOCK_MONOTONIC
  virtual std::int64_t UnixMilliseconds() = 0;   // the system clock, for the samples' times
  // Sleeps until the steady clock reads `deadline`; false when a stop came first.
  virtual bool SleepUntil(std::int64_t deadline) = 0;
  virtual bool StopRequested() = 0;
  virtual bool TakeReopenRequest() = 0;  // a SIGHUP since the last call
  // Measures ClockMHz; false when a stop came during it.
  virtual bool Calibrate() = 0;
  // SCHED_FIFO for the wait: 0 or the errno of the refusal; and back to what it was.
  virtual int RaisePriority() = 0;
  virtual void RestorePriority() = 0;
  virtual void Report(const std::string& line) = 0;  // one line for the standard error
};

// The environment of the real program: GetTimeStamp, the system clocks, RunSignals.h (which it
// installs) and the standard error.
std::unique_ptr<MeasureEnvironment> SystemMeasureEnvironment();

// Where a run's samples go: a RecordWriter, and how to open the same place anew.
class SampleOutput {
 public:
  // The record file `path` (a SIGHUP opens it anew), or the standard output when `path` is empty
  // (with the CSV header first). Null, with `error` set, when the file cannot be opened or holds
  // another format.
  static std::unique_ptr<SampleOutput> Open(const std::string& path, RecordFormat format,
                                            std::string& error);

  // Appends the sample; what the user is to be told, when the output's state changed.
  std::string Write(const RecordSample& sample);
  // Opens the file again (for a rotated log), keeping the lines that still wait; what the user is
  // told when that failed (the old file is then kept). Nothing for the standard output.
  std::string Reopen();
  // Writes what still waits; the message as Write gives it.
  std::string Flush();
  // After the last Flush: how many readings were never written (0 also when the standard
  // output's reader has gone, as no one is left to miss them), and what the user is told of them.
  std::uint64_t Unwritten() const;
  std::string UnwrittenMessage() const;
  // The standard output's reader has gone (EPIPE): there is no one left to measure for.
  bool ReaderGone() const { return *readerGone_; }

 private:
  SampleOutput(std::string path, RecordFormat format, std::unique_ptr<RecordWriter> writer);
  std::string path_;
  RecordFormat format_;
  std::unique_ptr<RecordWriter> writer_;
  std::shared_ptr<bool> readerGone_ = std::make_shared<bool>(false);
};

// What a run did, for its exit, the summary, tests and benchmarks.
struct MeasureRun {
  int exitCode = 0;          // 0, or 1: the port or the output could not be opened, or
                             // readings were left unwritten at the end
  std::uint64_t cycles = 0;  // charges measured to their edge
  std::uint64_t shown = 0;   // of them, written as samples
  std::uint64_t disturbed = 0;
  std::uint64_t edgesInSleep = 0;  // charges that ended while the wait slept
  std::uint64_t late = 0;          // charges that ended after the wait had slowed down
  std::uint64_t slept = 0;         // waits that began with a sleep
  std::uint64_t reconnects = 0;
  // The shown samples' charge times, temperatures and bounds: kept only for a run with a count
  // or a summary, so a service that runs for months does not grow.
  std::vector<double> charges;
  std::vector<double> temperatures;
  std::vector<double> bounds;
};

using PublisherFactory = std::function<std::unique_ptr<SampleSink>()>;

// The whole run: opens `port`'s only port (a failure is reported, exit 1, nothing written), opens
// the output, starts the publisher that `publisher` makes (when given), calibrates (said on the
// environment's Report), measures, and at the end lowers DTR, closes the port, writes what waits,
// stops the publisher and, with `summary`, reports the summary. The publisher's changes of state
// are reported as they come, after each cycle.
MeasureRun RunMeasure(const MeasureOptions& options, SensorPort& port, MeasureEnvironment& env,
                      const PublisherFactory& publisher = {});
