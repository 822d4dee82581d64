#pragma once
// A sink for node_exporter's textfile collector: the probes' whole text exposition (see
// ProbeMetrics.h) in one file, written anew after each sample and each counted cycle, when a
// probe turns silent or its reading stale without one, so that a probe that fell silent loses its
// reading in the file too, and at least every 15 s (kTextfileRefreshMilliseconds) whatever
// happens, so that the text's vintrel_exposition_timestamp_seconds (and the file's time) tells
// a reader that vintrel still runs. Each write goes to a new file beside it that is then renamed
// over it (platform's ReplaceFile), so a reader sees the old text or the new, never part of one.
//
// The writes are made on a thread of its own from a copy of the state: Take and Counted only
// update the state under a mutex and wake that thread, and never wait on the disk. Writes that
// come faster than the disk takes them are merged: the file has the latest state, not every
// one. A write that fails is said once (a failure report) and tried again at the next change;
// the first that works again is said too. Stop writes the text a last time with every probe's
// reading left out and every probe silent (the run measures no more; the times of the last samples
// and the counts stay) and ends the thread.
//
// NOTE: the file is made with mode 0666 less the umask, and its folder must exist; the
// collector reads only files whose names end in ".prom".
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/ProbeMetrics.h"
#include "sink/SampleSink.h"

inline constexpr std::int64_t kTextfileRefreshMilliseconds = 15'000;

class PrometheusTextfile final : public SampleSink {
 public:
  // `cadence`: how the run's samples come; `probes`: the run's probes, in the text from the
  // start; `version`: vintrel_build_info's; `refreshMilliseconds`: how long a text may stand
  // without a change (tests shorten it).
  PrometheusTextfile(std::string path, SampleCadence cadence,
                     const std::vector<MetricsProbe>& probes, std::string version,
                     std::int64_t refreshMilliseconds = kTextfileRefreshMilliseconds);
  ~PrometheusTextfile() override;
  PrometheusTextfile(const PrometheusTextfile&) = delete;
  PrometheusTextfile& operator=(const PrometheusTextfile&) = delete;

  void Take(const RecordSample& sample) override;
  void Counted(const std::string& device, const std::string& probe, CycleResult result) override;
  void Stop() override;
  std::vector<SinkReport> TakeReports() override;

 private:
  void Write();
  void Written(int error);

  const std::string path_;
  const std::string version_;
  const std::int64_t refreshMilliseconds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  ProbeMetrics metrics_;  // under mutex_, as are the fields below it
  bool dirty_ = false;
  bool stopping_ = false;
  bool failing_ = false;
  std::vector<SinkReport> reports_;
  std::thread writer_;  // last: started once the rest is made
};
