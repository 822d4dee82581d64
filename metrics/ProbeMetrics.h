#pragma once
// What the run's probes last said, for a reader that asks now and then (a scrape, a textfile
// writer): each probe's latest sample, when it came and the interval its samples come at, and
// its cycles counted by result; and that state as Prometheus's text exposition (version 0.0.4)
// or as JSON.
//
// ProbeMetrics is a plain value that one thread keeps; a reader on another thread is handed a
// copy (see http/MetricsServer.h). The texts are functions of a copy and of the time they are
// made at, so a probe turns stale at a reader's "now" without a thread of its own.
//
// NOTE: a probe is known from its first sample or its first counted cycle; one that has never
// done either is not in the text at all.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record/RecordSample.h"
#include "sink/SampleSink.h"

// A probe that has not answered for this many of its intervals has no reading in the texts:
// its temperature, charge and uncertainty are left out, and only its last sample's time stays.
inline constexpr double kStaleIntervals = 3.0;

struct ProbeStatus {
  std::string probe;                   // the probe's name; for the one probe of --port, its device
  std::string device;                  // the device it hangs on
  double intervalSeconds = 1.0;        // how often its samples come (after any filter)
  std::optional<RecordSample> latest;  // its latest sample, whose time is when it came
  std::array<std::uint64_t, 4> cycles{};  // by CycleResult

  // Whether its latest sample is older than kStaleIntervals intervals at `nowMilliseconds` (or
  // it has none).
  bool StaleAt(std::int64_t nowMilliseconds) const;
};

class ProbeMetrics {
 public:
  // `intervalSeconds`: how often a probe's samples come.
  explicit ProbeMetrics(double intervalSeconds) : intervalSeconds_(intervalSeconds) {}

  void Take(const RecordSample& sample);
  void Count(const std::string& device, const std::string& probe, CycleResult result);

  // The probes in the order they became known.
  const std::vector<ProbeStatus>& Probes() const { return probes_; }
  // The latest time (Unix milliseconds) at which one of the probes turns stale, or nullopt when
  // none that has a reading will: when a writer of the text must write it again.
  std::optional<std::int64_t> NextStaleAt(std::int64_t nowMilliseconds) const;

 private:
  ProbeStatus& Of(const std::string& device, const std::string& probe);

  double intervalSeconds_;
  std::vector<ProbeStatus> probes_;
};

// The text exposition of `probes` at `nowMilliseconds`: per probe (labels probe and device)
// vintrel_temperature_celsius, vintrel_charge_microseconds and vintrel_uncertainty_microseconds
// where its reading is not stale, vintrel_last_sample_timestamp_seconds where it has a sample,
// vintrel_cycles_total{result="shown"|"disturbed"|"edge_in_sleep"|"late"}, and
// vintrel_build_info{version=VERSION} 1; each family under its HELP and TYPE lines, its lines
// together. Numbers are written with "." in every locale and the record's decimals (4 for a
// temperature, 2 for a time in µs, 3 for the seconds of a timestamp).
std::string MetricsText(const std::vector<ProbeStatus>& probes, std::int64_t nowMilliseconds,
                        const std::string& version);

// `text` as a label value of the text exposition, without its quotes: backslash, double quote
// and line feed escaped as \\, \" and \n; every other byte as it is.
std::string LabelValue(const std::string& text);

// The latest sample of each probe that has one, as a JSON array of the record's JSON objects
// (SampleJson with the device, and the probe where it has a name, as a JSON line has them), each
// with "stale": true or false at `nowMilliseconds` after the record's fields.
std::string LatestJson(const std::vector<ProbeStatus>& probes, std::int64_t nowMilliseconds);
