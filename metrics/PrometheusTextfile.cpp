#include "metrics/PrometheusTextfile.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/OsError.h"
#include "platform/ReplaceFile.h"
#include "rtl/PrintableText.h"

namespace {

std::int64_t UnixMillisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PrometheusTextfile::PrometheusTextfile(std::string path, SampleCadence cadence,
                                       const std::vector<MetricsProbe>& probes, std::string version,
                                       std::int64_t refreshMilliseconds)
    : path_(std::move(path)),
      version_(std::move(version)),
      refreshMilliseconds_(refreshMilliseconds),
      metrics_(std::move(cadence), probes, UnixMillisecondsNow()),
      dirty_(true),
      writer_([this] { Write(); }) {}

PrometheusTextfile::~PrometheusTextfile() {
  Stop();
}

void PrometheusTextfile::Take(const RecordSample& sample) {
  const std::lock_guard<std::mutex> lock(mutex_);
  metrics_.Take(sample);
  dirty_ = true;
  changed_.notify_one();
}

void PrometheusTextfile::Counted(const std::string& device, const std::string& probe,
                                 CycleResult result) {
  const std::lock_guard<std::mutex> lock(mutex_);
  metrics_.Count(device, probe, result, UnixMillisecondsNow());
  dirty_ = true;
  changed_.notify_one();
}

void PrometheusTextfile::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_one();
  }
  if (writer_.joinable()) {
    writer_.join();
  }
}

std::vector<SinkReport> PrometheusTextfile::TakeReports() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(reports_, {});
}

void PrometheusTextfile::Write() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::int64_t writtenAt = 0;  // the time the last text was made for
  for (;;) {
    if (!dirty_ && !stopping_) {
      // The next change after the last text, which it did not show yet (one that came while
      // that text was written is due at once), or the refresh, whichever is first.
      std::int64_t due = writtenAt + refreshMilliseconds_;
      if (const std::optional<std::int64_t> change = metrics_.NextChangeAt(writtenAt)) {
        due = std::min(due, *change);
      }
      const std::int64_t now = UnixMillisecondsNow();
      if (due <= now || !changed_.wait_for(lock, std::chrono::milliseconds(due - now),
                                           [this] { return dirty_ || stopping_; })) {
        dirty_ = true;
      }
      continue;
    }
    const bool last = stopping_;
    const std::vector<ProbeStatus> probes = metrics_.Probes();
    dirty_ = false;
    writtenAt = UnixMillisecondsNow();
    lock.unlock();
    const std::string text = MetricsText(probes, writtenAt, version_, last);
    const int error = ReplaceFile(path_, text);
    lock.lock();
    Written(error);
    if (last) {
      return;
    }
  }
}

void PrometheusTextfile::Written(int error) {
  if (error != 0 && !failing_) {
    failing_ = true;
    reports_.push_back({"--prometheus-textfile: cannot write " + PrintableText(path_) + ": " +
                            OsErrorText(error) + "; trying again at the next sample",
                        true});
  } else if (error == 0 && failing_) {
    failing_ = false;
    reports_.push_back({"--prometheus-textfile: " + PrintableText(path_) + " is written again"});
  }
}
