#pragma once
// What the live page draws of each probe since the run began: a sink that keeps, for a day at
// the most, every sample of the latest ten minutes and one mean a minute before that, so that a
// probe's trend is at most 2,040 points whatever the interval, and a request copies it in well
// under a millisecond.
//
// Take runs on a measuring thread and TrendJson on a server's: they share one mutex, which
// TrendJson holds only while it copies the points, never while it makes the text.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sink/SampleSink.h"

inline constexpr std::int64_t kTrendKeptMilliseconds = 24LL * 3'600'000;
inline constexpr std::int64_t kTrendRawMilliseconds = 10LL * 60'000;
inline constexpr std::int64_t kTrendMinuteMilliseconds = 60'000;
inline constexpr std::size_t kTrendRawLimit = 1'200;  // two a second for ten minutes

class TrendMemory final : public SampleSink {
 public:
  void Take(const RecordSample& sample) override;
  std::vector<SinkReport> TakeReports() override { return {}; }

  struct Point {
    std::int64_t unixMilliseconds = 0;
    double celsius = 0.0;
  };
  struct Trend {
    std::string probe;  // the probe's name; empty for the probe of --port
    std::string device;
    std::vector<Point> points;  // oldest first: the minutes' means, then the latest samples
  };
  // Each probe's trend, in the order of their first samples.
  std::vector<Trend> Trends() const;

 private:
  struct Minute {
    std::int64_t start = 0;  // of the minute, in Unix milliseconds
    double sum = 0.0;
    std::int64_t lastMilliseconds = 0;
    int count = 0;
  };
  struct Kept {
    std::string probe;
    std::string device;
    std::deque<Minute> minutes;  // before the raw samples, oldest first
    std::deque<Point> raw;       // the latest samples, oldest first
  };
  static void MoveOldRawIntoMinutes(Kept& kept, std::int64_t now);

  mutable std::mutex mutex_;
  std::vector<Kept> probes_;
};

// The trends as the page reads them: a JSON array of objects
//   {"probe":"greenhouse","device":"/dev/ttyUSB0","points":[[1797400000000,21.0312],...]}
// with "probe" only for a named probe, times in Unix milliseconds, temperatures with 4 decimals.
std::string TrendJson(const std::vector<TrendMemory::Trend>& trends);
