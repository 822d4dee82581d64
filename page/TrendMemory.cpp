#include "page/TrendMemory.h"

#include <algorithm>

#include "record/RecordSample.h"
#include "rtl/PointDecimal.h"

void TrendMemory::MoveOldRawIntoMinutes(Kept& kept, std::int64_t now) {
  while (!kept.raw.empty() && (now - kept.raw.front().unixMilliseconds > kTrendRawMilliseconds ||
                               kept.raw.size() > kTrendRawLimit)) {
    const Point oldest = kept.raw.front();
    kept.raw.pop_front();
    const std::int64_t start =
        oldest.unixMilliseconds -
        ((oldest.unixMilliseconds % kTrendMinuteMilliseconds) + kTrendMinuteMilliseconds) %
            kTrendMinuteMilliseconds;
    if (kept.minutes.empty() || kept.minutes.back().start != start) {
      kept.minutes.push_back({start, 0.0, 0, 0});
    }
    Minute& minute = kept.minutes.back();
    minute.sum += oldest.celsius;
    minute.lastMilliseconds = oldest.unixMilliseconds;
    ++minute.count;
  }
  while (!kept.minutes.empty() && now - kept.minutes.front().start > kTrendKeptMilliseconds) {
    kept.minutes.pop_front();
  }
}

void TrendMemory::Take(const RecordSample& sample) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto kept = std::find_if(probes_.begin(), probes_.end(), [&sample](const Kept& probe) {
    return probe.probe == sample.probe && probe.device == sample.device;
  });
  if (kept == probes_.end()) {
    probes_.push_back({sample.probe, sample.device, {}, {}});
    kept = probes_.end() - 1;
  }
  if (!kept->raw.empty() && sample.unixMilliseconds < kept->raw.back().unixMilliseconds) {
    return;  // the system clock went back: the trend stays in order
  }
  kept->raw.push_back({sample.unixMilliseconds, sample.temperatureCelsius});
  MoveOldRawIntoMinutes(*kept, sample.unixMilliseconds);
}

std::vector<TrendMemory::Trend> TrendMemory::Trends() const {
  std::vector<Trend> trends;
  const std::lock_guard<std::mutex> lock(mutex_);
  trends.reserve(probes_.size());
  for (const Kept& kept : probes_) {
    Trend trend{kept.probe, kept.device, {}};
    trend.points.reserve(kept.minutes.size() + kept.raw.size());
    for (const Minute& minute : kept.minutes) {
      // A minute's mean stands at the time of its last sample, so that the line never runs
      // ahead of what was measured.
      trend.points.push_back({minute.lastMilliseconds, minute.sum / minute.count});
    }
    trend.points.insert(trend.points.end(), kept.raw.begin(), kept.raw.end());
    trends.push_back(std::move(trend));
  }
  return trends;
}

std::string TrendJson(const std::vector<TrendMemory::Trend>& trends) {
  std::string text = "[";
  for (std::size_t i = 0; i < trends.size(); ++i) {
    const TrendMemory::Trend& trend = trends[i];
    text += i == 0 ? "{" : ",{";
    if (!trend.probe.empty()) {
      text += "\"probe\":" + JsonString(trend.probe) + ",";
    }
    text += "\"device\":" + JsonString(trend.device) + ",\"points\":[";
    for (std::size_t k = 0; k < trend.points.size(); ++k) {
      if (k != 0) {
        text += ',';
      }
      text += '[';
      text += std::to_string(trend.points[k].unixMilliseconds);
      text += ',';
      text += PointDecimalText(trend.points[k].celsius, 4);
      text += ']';
    }
    text += "]}";
  }
  text += ']';
  return text;
}
