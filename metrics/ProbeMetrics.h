#pragma once
// What the run's probes last said, for a reader that asks now and then (a scrape, a textfile
// writer): each probe's latest sample, its latest edge, whether it answers and since when, and
// its cycles counted by result; and that state as Prometheus's text exposition (version 0.0.4)
// or as JSON.
//
// ProbeMetrics is a plain value that one thread keeps; a reader on another thread is handed a
// copy (see http/MetricsServer.h). The texts are functions of a copy and of the time they are
// made at, so a probe turns silent, and its reading stale, at a reader's "now" without a thread
// of its own. When is the rule of Staleness.h.
//
// Every probe of the run is known from the start (the run's list), so a probe that never
// answers has its series too; a probe that the list does not name is known from its first
// sample or counted cycle.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/Staleness.h"
#include "record/RecordSample.h"
#include "sink/SampleSink.h"

// A probe of the run as the metrics name it: its name, and its device. The one probe of --port
// has no name (empty), and the metrics name it by its device.
struct MetricsProbe {
  std::string name;
  std::string device;
};

// How many of a probe's latest gaps between edges pace it: on a loaded machine a cycle measured
// again for one probe of a device delays its neighbours' next edges, so the pace that the edges
// keep counts besides the cycle that the charges give.
inline constexpr std::size_t kPaceGaps = 4;

struct ProbeStatus {
  std::string probe;                // the probe's name; for the one probe of --port, its device
  std::string device;               // the device it hangs on
  double silentAfterSeconds = 3.0;  // SilentAfterSeconds at its device's longest charge
  // The latest gaps between its edges while it answered (0: none yet), newest at recentGap.
  std::array<double, kPaceGaps> recentGaps{};
  std::size_t recentGap = 0;
  double staleAfterSeconds = 3.0;      // ReadingStaleAfterSeconds at the same
  std::optional<RecordSample> latest;  // its latest sample, whose time is when it came
  std::optional<std::int64_t> lastEdgeMilliseconds;  // its latest edge (a cycle or a sample)
  std::int64_t answeringSinceMilliseconds = 0;       // the first edge of its spell of answers
  std::int64_t knownSinceMilliseconds = 0;           // when the run began to wait for it
  std::array<std::uint64_t, 4> cycles{};             // by CycleResult

  // After how long without an edge it is silent: three of its real intervals, each the larger
  // of its device's cycle (silentAfterSeconds) and the longest of its latest gaps.
  double SilentAfter() const;
  // Whether its edges still come at `nowMilliseconds`: its latest edge is at most SilentAfter()
  // old.
  bool AnsweringAt(std::int64_t nowMilliseconds) const;
  // Whether its latest reading is not to be served at `nowMilliseconds`: it has none, the probe
  // no longer answers, or the filters space their values and it is older than three of their
  // gaps.
  bool StaleAt(std::int64_t nowMilliseconds) const;
  // Since when it has been in the state AnsweringAt gives: the first edge of its spell when it
  // answers; otherwise its latest edge (when it was last heard), or when the run began to wait
  // for it when it has never answered.
  std::int64_t StateSinceAt(std::int64_t nowMilliseconds) const;
};

class ProbeMetrics {
 public:
  // `cadence`: how the run's samples come; `probes`: the probes of the run, known from
  // `startMilliseconds` (Unix milliseconds) on.
  ProbeMetrics(SampleCadence cadence, const std::vector<MetricsProbe>& probes,
               std::int64_t startMilliseconds);

  void Take(const RecordSample& sample);
  // A cycle of the probe judged at `nowMilliseconds`: its edge came, whatever became of it.
  void Count(const std::string& device, const std::string& probe, CycleResult result,
             std::int64_t nowMilliseconds);

  // The probes: the run's in its order, then the others in the order they became known.
  const std::vector<ProbeStatus>& Probes() const { return probes_; }
  // The earliest time after `nowMilliseconds` (Unix milliseconds) at which a probe turns silent
  // or its reading stale, or nullopt when none will: when a writer of the text must write it
  // again.
  std::optional<std::int64_t> NextChangeAt(std::int64_t nowMilliseconds) const;

 private:
  ProbeStatus& Of(const std::string& device, const std::string& probe);
  void Heard(ProbeStatus& probe, std::int64_t atMilliseconds);
  void Paced(const std::string& device);

  SampleCadence cadence_;
  std::int64_t startMilliseconds_;
  std::vector<ProbeStatus> probes_;
};

// The text exposition of `probes` at `nowMilliseconds`, per probe (labels probe and device):
//   vintrel_temperature_celsius, vintrel_charge_seconds, vintrel_uncertainty_seconds
//       where its reading is not stale;
//   vintrel_last_sample_timestamp_seconds where it has a sample;
//   vintrel_probe_up (1 answering, 0 not) and vintrel_probe_state_since_timestamp_seconds
//       (StateSinceAt) for every probe;
//   vintrel_cycles_total{result="shown"|"disturbed"|"edge_in_sleep"|"late"};
// and vintrel_exposition_timestamp_seconds (`nowMilliseconds`), vintrel_build_info{version=VERSION}
// 1. With `ended` (the run measures no more) every probe is silent and no reading is served. Each
// family under its HELP and TYPE lines, its lines together. Numbers are written with "." in every
// locale and the record's resolution: 4 decimals for a temperature, 8 for a time in seconds (the
// record's 2 in µs), 3 for the seconds of a timestamp.
std::string MetricsText(const std::vector<ProbeStatus>& probes, std::int64_t nowMilliseconds,
                        const std::string& version, bool ended = false);

// `text` as a label value of the text exposition, without its quotes: backslash, double quote
// and line feed escaped as \\, \" and \n; every other byte as it is.
std::string LabelValue(const std::string& text);

// The latest sample of each probe that has one, as a JSON array of the record's JSON objects
// (SampleJson with the device, and the probe where it has a name, as a JSON line has them), each
// with "stale": true or false (StaleAt) at `nowMilliseconds` after the record's fields.
std::string LatestJson(const std::vector<ProbeStatus>& probes, std::int64_t nowMilliseconds);
