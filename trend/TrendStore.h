#pragma once
// The temperatures a trend shows, and their reduction to what a chart of a given width can show.
// Pure C++: the chart draws what this unit hands it, so every rule here is testable without Qt.
//
// A sample takes 16 bytes (its time in milliseconds and its temperature as a float, which keeps
// a tenth of a millidegree). The store keeps 30 days behind its newest sample; older samples
// leave the view, not the record file. Adding a sample costs the same whatever the store holds.
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "rtl/Result.h"

struct TrendSample {
  std::int64_t unixMilliseconds = 0;
  float temperature = 0.0F;
};

inline constexpr std::int64_t kTrendKeptMilliseconds = 30LL * 86'400'000;

class TrendStore {
 public:
  // Appends a sample; one older than the newest is placed in order (a record's lines are in
  // order, so that is rare and the cost is then a search). Samples older than 30 days before the
  // newest are dropped.
  void Add(const TrendSample& sample);
  void Clear() { samples_.clear(); }

  std::size_t Size() const { return samples_.size(); }
  bool Empty() const { return samples_.empty(); }
  const TrendSample& Newest() const { return samples_.back(); }
  const TrendSample& Oldest() const { return samples_.front(); }

  // The samples with from <= time <= to, as a pair of indices [first, last).
  std::pair<std::size_t, std::size_t> Within(std::int64_t from, std::int64_t to) const;
  const TrendSample& At(std::size_t index) const { return samples_[index]; }

 private:
  std::deque<TrendSample> samples_;
};

// One pixel column of a chart: the least and the greatest temperature of its samples.
struct TrendColumn {
  std::int64_t unixMilliseconds = 0;  // the time of the column's first sample
  float least = 0.0F;
  float greatest = 0.0F;
  bool gapBefore = false;  // the line does not join this column to the one before
};

// What a chart of `columns` pixel columns shows of [from, to]: for each column that holds
// samples, its least and greatest temperature, so that a span with more samples than pixels is
// drawn as a band and one with fewer as a line through them. Two samples further apart than
// `gapMilliseconds` are not joined: the gap stays open.
std::vector<TrendColumn> ReduceToColumns(const TrendStore& store, std::int64_t from,
                                         std::int64_t to, int columns,
                                         std::int64_t gapMilliseconds);

// The gap for a store: five times the median spacing of its latest samples, and 10 s at least,
// so that a run at one sample a second has gaps above 10 s and one at a minute above 5 min.
std::int64_t GapFor(const TrendStore& store);

// The latest temperature and the least and greatest within [from, to]; `found` false when the
// span holds no sample.
struct TrendFigures {
  bool found = false;
  float latest = 0.0F;
  float least = 0.0F;
  float greatest = 0.0F;
};
TrendFigures FiguresWithin(const TrendStore& store, std::int64_t from, std::int64_t to);
// The same figures from the span's columns (ReduceToColumns of the same [from, to]), which hold
// every sample of the span once, so that a redraw that has reduced the span does not walk its
// samples a second time.
TrendFigures FiguresWithin(const TrendStore& store, std::int64_t from, std::int64_t to,
                           const std::vector<TrendColumn>& columns);

// The spans a trend offers, in milliseconds; kAllSpan shows everything.
inline constexpr std::int64_t kTenMinutes = 600'000;
inline constexpr std::int64_t kOneHour = 3'600'000;
inline constexpr std::int64_t kOneDay = 86'400'000;
inline constexpr std::int64_t kAllSpan = 0;

// "10m", "1h", "1d" or "all" to a span; a failure naming the text for any other.
Result<std::int64_t> ParseSpan(const std::string& text);

// The span [from, to] shown for `span`: it ends at the newest sample (or `now` for an empty
// store); kAllSpan begins at the oldest.
std::pair<std::int64_t, std::int64_t> SpanBounds(const TrendStore& store, std::int64_t span,
                                                 std::int64_t now);
// The same for the stores of several probes drawn on one chart: the span ends at the newest
// sample of any of them, and kAllSpan begins at the oldest of any; empty stores are passed over.
std::pair<std::int64_t, std::int64_t> SpanBounds(const std::vector<const TrendStore*>& stores,
                                                 std::int64_t span, std::int64_t now);
