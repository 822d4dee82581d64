#include "trend/TrendStore.h"

#include <algorithm>

namespace {

bool Earlier(const TrendSample& sample, std::int64_t time) {
  return sample.unixMilliseconds < time;
}

}  // namespace

void TrendStore::Add(const TrendSample& sample) {
  if (samples_.empty() || samples_.back().unixMilliseconds <= sample.unixMilliseconds) {
    samples_.push_back(sample);
  } else {
    const auto at = std::upper_bound(
        samples_.begin(), samples_.end(), sample.unixMilliseconds,
        [](std::int64_t time, const TrendSample& s) { return time < s.unixMilliseconds; });
    samples_.insert(at, sample);
  }
  const std::int64_t oldestKept = samples_.back().unixMilliseconds - kTrendKeptMilliseconds;
  while (samples_.front().unixMilliseconds < oldestKept) {
    samples_.pop_front();
  }
}

std::pair<std::size_t, std::size_t> TrendStore::Within(std::int64_t from, std::int64_t to) const {
  const auto first = std::lower_bound(samples_.begin(), samples_.end(), from, Earlier);
  const auto last = std::upper_bound(
      first, samples_.end(), to,
      [](std::int64_t time, const TrendSample& s) { return time < s.unixMilliseconds; });
  return {static_cast<std::size_t>(first - samples_.begin()),
          static_cast<std::size_t>(last - samples_.begin())};
}

// A column's samples are walked with one comparison each against the column's end, found once
// a column with integer arithmetic (a span of 30 days in milliseconds times 10,000 columns fits
// in 64 bits), so the cost of a redraw grows slowly with the samples in the span.
std::vector<TrendColumn> ReduceToColumns(const TrendStore& store, std::int64_t from,
                                         std::int64_t to, int columns,
                                         std::int64_t gapMilliseconds) {
  std::vector<TrendColumn> reduced;
  if (columns <= 0 || to < from) {
    return reduced;
  }
  const auto [first, last] = store.Within(from, to);
  const std::int64_t width = to - from + 1;
  const std::int64_t count = columns;
  std::size_t i = first;
  std::int64_t previousTime = 0;
  while (i < last) {
    const TrendSample& start = store.At(i);
    const std::int64_t column =
        std::min(count - 1, (start.unixMilliseconds - from) * count / width);
    // The first time that falls into the next column.
    const std::int64_t columnEnd = from + ((column + 1) * width + count - 1) / count;
    TrendColumn open{start.unixMilliseconds, start.temperature, start.temperature,
                     i > first && start.unixMilliseconds - previousTime > gapMilliseconds};
    previousTime = start.unixMilliseconds;
    for (++i; i < last; ++i) {
      const TrendSample& sample = store.At(i);
      if ((sample.unixMilliseconds >= columnEnd && column < count - 1) ||
          sample.unixMilliseconds - previousTime > gapMilliseconds) {
        break;
      }
      open.least = std::min(open.least, sample.temperature);
      open.greatest = std::max(open.greatest, sample.temperature);
      previousTime = sample.unixMilliseconds;
    }
    reduced.push_back(open);
  }
  return reduced;
}

std::int64_t GapFor(const TrendStore& store) {
  constexpr std::size_t kLatest = 31;
  constexpr std::int64_t kLeastGap = 10'000;
  if (store.Size() < 3) {
    return kLeastGap;
  }
  std::vector<std::int64_t> spacings;
  const std::size_t begin = store.Size() > kLatest ? store.Size() - kLatest : 0;
  for (std::size_t i = begin + 1; i < store.Size(); ++i) {
    spacings.push_back(store.At(i).unixMilliseconds - store.At(i - 1).unixMilliseconds);
  }
  std::nth_element(spacings.begin(), spacings.begin() + static_cast<long>(spacings.size() / 2),
                   spacings.end());
  return std::max(kLeastGap, 5 * spacings[spacings.size() / 2]);
}

TrendFigures FiguresWithin(const TrendStore& store, std::int64_t from, std::int64_t to) {
  TrendFigures figures;
  const auto [first, last] = store.Within(from, to);
  if (first == last) {
    return figures;
  }
  figures.found = true;
  figures.latest = store.At(last - 1).temperature;
  figures.least = figures.greatest = store.At(first).temperature;
  for (std::size_t i = first; i < last; ++i) {
    figures.least = std::min(figures.least, store.At(i).temperature);
    figures.greatest = std::max(figures.greatest, store.At(i).temperature);
  }
  return figures;
}

TrendFigures FiguresWithin(const TrendStore& store, std::int64_t from, std::int64_t to,
                           const std::vector<TrendColumn>& columns) {
  TrendFigures figures;
  if (columns.empty()) {
    return figures;
  }
  figures.found = true;
  figures.latest = store.At(store.Within(from, to).second - 1).temperature;
  figures.least = columns.front().least;
  figures.greatest = columns.front().greatest;
  for (const TrendColumn& column : columns) {
    figures.least = std::min(figures.least, column.least);
    figures.greatest = std::max(figures.greatest, column.greatest);
  }
  return figures;
}

Result<std::int64_t> ParseSpan(const std::string& text) {
  if (text == "10m") {
    return kTenMinutes;
  }
  if (text == "1h") {
    return kOneHour;
  }
  if (text == "1d") {
    return kOneDay;
  }
  if (text == "all") {
    return kAllSpan;
  }
  return Failure{"'" + text + "' is not one of 10m, 1h, 1d, all"};
}

std::pair<std::int64_t, std::int64_t> SpanBounds(const TrendStore& store, std::int64_t span,
                                                 std::int64_t now) {
  const std::int64_t to = store.Empty() ? now : store.Newest().unixMilliseconds;
  if (span == kAllSpan) {
    return {store.Empty() ? to - kTenMinutes : store.Oldest().unixMilliseconds, to};
  }
  return {to - span, to};
}

std::pair<std::int64_t, std::int64_t> SpanBounds(const std::vector<const TrendStore*>& stores,
                                                 std::int64_t span, std::int64_t now) {
  bool any = false;
  std::int64_t oldest = 0;
  std::int64_t newest = 0;
  for (const TrendStore* store : stores) {
    if (store->Empty()) {
      continue;
    }
    oldest =
        any ? std::min(oldest, store->Oldest().unixMilliseconds) : store->Oldest().unixMilliseconds;
    newest =
        any ? std::max(newest, store->Newest().unixMilliseconds) : store->Newest().unixMilliseconds;
    any = true;
  }
  if (!any) {
    return SpanBounds(TrendStore(), span, now);
  }
  return {span == kAllSpan ? oldest : newest - span, newest};
}
