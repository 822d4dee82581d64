#pragma once
// Where shown samples go. Every output of the program is a sink: the record file or the standard
// output in any format, the MQTT publisher, the trend window. A measuring loop builds the sample,
// hands it to its one sink (most often a SinkFanOut of what the user asked for) and tells the
// user what the sinks report through its own one channel: the window's boxes, the standard error
// of `vintrel measure`. Nothing else in the loops names an output.
//
// Take never waits on a network or on a slow reader for long: a sink that cannot deliver keeps
// the sample (up to a bound of its own) or drops and counts it, and says so in a report. What a
// sink does not guarantee: that a sample reached its place when Take returns.
#include <cstdint>
#include <string>
#include <vector>

#include "record/RecordSample.h"

// A change of a sink's state, as the user is told it: "cannot write to FILE ...", "connected to
// the broker". `failure` marks those that say that something stopped working.
struct SinkReport {
  std::string text;
  bool failure = false;
};

// What became of one probe's edge in a cycle of `vintrel measure`: judged within its bound
// (kShown, whether or not its law then gave a temperature), judged outside it (kDisturbed), come
// while the wait slept (kEdgeInSleep) or after the polling had slowed (kLate); the last three are
// measured again. An edge that was not a charge (an input on while DTR was low) or that was not
// waited for is not counted.
enum class CycleResult { kShown, kDisturbed, kEdgeInSleep, kLate };

class SampleSink {
 public:
  virtual ~SampleSink() = default;

  // Takes one shown sample.
  virtual void Take(const RecordSample& sample) = 0;
  // Opens its place anew (a rotated log, on SIGHUP), keeping what still waits; a sink whose place
  // cannot be opened anew goes on with the old one and reports it. Nothing for most sinks.
  virtual void Reopen() {}
  // Delivers what waits, as far as it can within its own grace, and stops; later calls do
  // nothing, and no Take follows.
  virtual void Stop() {}
  // The changes of state since the last call, oldest first.
  virtual std::vector<SinkReport> TakeReports() = 0;
  // One judged edge of `probe` (empty for the one probe of --port) on `device`, once for each,
  // before the sample of a shown one is taken. Nothing for most sinks; the sinks made of sinks
  // hand it on unchanged (the filters too: they thin out samples, not cycles). Like Take, it
  // never waits.
  virtual void Counted(const std::string& device, const std::string& probe, CycleResult result) {
    static_cast<void>(device);
    static_cast<void>(probe);
    static_cast<void>(result);
  }

  // After Stop: how many samples never reached the place that the run's exit answers for (the
  // record, InfluxDB); 0 for a sink whose losses are only said.
  virtual std::uint64_t Undelivered() const { return 0; }
  // No one is left to take samples (the standard output's reader has gone): a run with nothing
  // else to do may end.
  virtual bool Gone() const { return false; }
};
