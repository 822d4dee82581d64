#pragma once
// A sink for node_exporter's textfile collector: the probes' whole text exposition (see
// ProbeMetrics.h) in one file, written anew after each sample and each counted cycle, and when
// a probe turns stale without one, so that a probe that fell silent loses its reading in the file
// too. Each write goes to a new file beside it that is then renamed over it (platform's
// ReplaceFile), so a reader sees the old text or the new, never part of one.
//
// The writes are made on a thread of its own from a copy of the state: Take and Counted only
// update the state under a mutex and wake that thread, and never wait on the disk. Writes that
// come faster than the disk takes them are merged: the file has the latest state, not every
// one. A write that fails is said once (a failure report) and tried again at the next change;
// the first that works again is said too. Stop writes the text a last time with every probe's
// reading left out (the run measures no more; the times of the last samples and the counts stay)
// and ends the thread.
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

class PrometheusTextfile final : public SampleSink {
 public:
  // `intervalSeconds`: how often a probe's samples come; `version`: vintrel_build_info's.
  PrometheusTextfile(std::string path, double intervalSeconds, std::string version);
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
  std::mutex mutex_;
  std::condition_variable changed_;
  ProbeMetrics metrics_;  // under mutex_, as are the fields below it
  bool dirty_ = false;
  bool stopping_ = false;
  bool failing_ = false;
  std::vector<SinkReport> reports_;
  std::thread writer_;  // last: started once the rest is made
};
