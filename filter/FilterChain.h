#pragma once
// The filters of `vintrel measure --filter`, as ESPHome's sensor filters: small stages that each
// take a sample and pass on one or none, chained in the order given, the first taking the probe's
// shown samples and the last handing what comes out to the outputs. Pure C++; the times are the
// samples' own (their system-clock milliseconds), never a clock of the filters.
//
// Each value out of a filter is a whole sample whose uncertainty still bounds its charge time's
// error, given that every sample's bound held for its own cycle:
//
//   median:N  One value for every N samples, the first after N (ESPHome's median with
//             send_every equal to the window size and send_first_at equal to it as well). The
//             samples are ordered by temperature; the value is the middle one's charge time and
//             temperature, for an even N the mean of the middle two. Its bound is the largest of
//             the window: the median of measured values lies within the largest error of the
//             median of the true ones, while the middle sample's own bound says nothing about
//             which sample would have been the middle one without the errors.
//   mean:N    One value for every N samples, the first after N (ESPHome's
//             sliding_window_moving_average with send_every equal to the window size): the mean
//             of the charge times, the mean of the temperatures (not the formula at the mean
//             charge, which differs by the curve's bend over the window) and the mean of the
//             bounds, since the mean error is at most the mean of the errors' sizes.
//   ema:ALPHA One value a sample: ALPHA of the new sample and 1 - ALPHA of the value before, the
//             first sample as it is; the bounds are weighted alike, as the weights sum to 1.
//             ESPHome's default of sending every 15th value is left to a mean or a throttle after
//             it.
//   throttle:SECONDS  The first sample, then each one at least SECONDS after the last passed.
//   delta:CELSIUS  The first sample, then each one whose temperature differs from the last passed
//             by CELSIUS or more (ESPHome's delta by an absolute amount; a difference that is
//             CELSIUS but for the rounding of decimal texts, 21.3 - 21.2, counts as CELSIUS).
//   heartbeat:SECONDS  Passes every sample it gets and, once it has passed nothing for SECONDS,
//             the latest it got again, with the time of the sample whose arrival at the chain
//             made it due: so a value that a delta before it holds back still reaches the
//             outputs every SECONDS. It is nearest to ESPHome's heartbeat with optimistic on, but
//             ESPHome's has a timer of its own that no value passed resets (and without optimistic
//             sends only on it): here the period starts anew at each value passed, so a repeat
//             comes only after SECONDS of silence; and nothing runs between samples, so it comes
//             with the first sample at the chain after it is due (up to one interval of --every
//             late) and a probe that gives no samples (a lost device) repeats nothing: no time
//             passes for the chain.
//
// Every value passed on is of the probe that its samples came from, with that probe's device and
// name as the samples carry them: a windowed value has the time, the device and the probe of its
// window's last sample, an ema's value those of the newest sample, and the others pass a sample
// as it came. The time-driven filters take a sample's time before the last one passed (the
// system clock set back) as a new start: throttle passes it, heartbeat counts its SECONDS from it.
//
// What the chain does not do: keep a window across a Stop (a window that is not full is dropped),
// or tell probes apart: one chain is one probe's, and the samples of two probes through one chain
// would be mixed into one window, one average, one last value. FilterSink keeps a chain a probe.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "filter/Filter.h"
#include "record/RecordSample.h"

class SampleFilter {
 public:
  virtual ~SampleFilter() = default;
  // One sample in; what the filter passes on because of it, if anything.
  virtual std::optional<RecordSample> Take(const RecordSample& sample) = 0;
  // A sample of `unixMilliseconds` has reached the chain (and gone through it); a filter that
  // repeats itself may pass on a sample now. Nothing for most filters.
  virtual std::optional<RecordSample> Tick(std::int64_t /*unixMilliseconds*/) { return {}; }
};

std::unique_ptr<SampleFilter> MakeSampleFilter(const Filter& filter);

class FilterChain {
 public:
  explicit FilterChain(const std::vector<Filter>& filters);

  // What comes out of the last filter for one sample in, oldest first: the sample through the
  // chain, then each filter's tick in the chain's order, a tick's sample going on through the
  // filters after it. Without filters, the sample itself.
  std::vector<RecordSample> Take(const RecordSample& sample);

 private:
  void Pass(std::size_t from, const RecordSample& sample, std::vector<RecordSample>& out);

  std::vector<std::unique_ptr<SampleFilter>> filters_;
};
