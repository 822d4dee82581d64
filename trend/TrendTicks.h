#pragma once
// Where a chart's axes put their ticks: on round values and round times, as plotting tools do.
// Pure C++, so that the rule is tested without Qt.
//
// A value axis gets every multiple of a step of 1, 2 or 5 times a power of ten that falls in its
// range; a time axis every multiple of a round step (1, 2, 5, 10, 15 or 30 seconds or minutes,
// 1, 2, 3, 6 or 12 hours, a day, two days, a week) in local time, so that an hour's ticks fall on
// the full hours and a day's at midnight. The local time is the UTC time plus one offset for the
// whole span: in a span that crosses a change of the clocks (summer time), the ticks after it
// are an hour off the round times of the new offset.
#include <cstdint>
#include <vector>

// The ticks first, first + step, ... within [least, greatest]; count 0 when none falls there.
struct ValueTicks {
  double first = 0.0;
  double step = 1.0;
  int count = 0;
  int decimals = 0;  // what a label needs to show the step: 0 for 1, 1 for 0.5, 2 for 0.02
};

// The least round step that puts at most `most` ticks (2 at least) in [least, greatest].
ValueTicks RoundValueTicks(double least, double greatest, int most);

// How a time tick is written: "HH:mm:ss", "HH:mm", "dd MMM HH:mm" or "dd MMM".
enum class TimeLabel { kSeconds, kMinutes, kDayAndMinutes, kDay };

struct TimeTicks {
  std::vector<std::int64_t> at;  // milliseconds since 1970 in UTC, ascending
  std::int64_t step = 0;
  TimeLabel label = TimeLabel::kMinutes;
};

// The least round step that puts at most `most` ticks (2 at least) in [from, to], in local time
// (`utcOffsetMilliseconds` ahead of UTC). Labels carry the date once the span is a day or more,
// so that no two ticks read the same.
TimeTicks RoundTimeTicks(std::int64_t from, std::int64_t to, int most,
                         std::int64_t utcOffsetMilliseconds);
