#include "filter/FilterChain.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A difference of temperatures that is a delta but for the doubles' rounding of decimal texts.
constexpr double kDeltaSlackCelsius = 1e-9;

std::int64_t Milliseconds(double seconds) {
  return std::llround(seconds * 1000.0);
}

// A window's value: what a window filter works out of its samples. The rest of the sample it
// passes on (its time, its device, its probe) is its window's last sample's, so that no window
// filter can leave out what a sample says of where it comes from.
struct WindowValue {
  double chargeMicroseconds = 0.0;
  double temperatureCelsius = 0.0;
  double uncertaintyMicroseconds = 0.0;
};

class WindowFilter : public SampleFilter {
 public:
  explicit WindowFilter(double size) : size_(static_cast<std::size_t>(size)) {
    window_.reserve(size_);
  }
  std::optional<RecordSample> Take(const RecordSample& sample) final {
    window_.push_back(sample);
    if (window_.size() < size_) {
      return {};
    }
    RecordSample value = window_.back();
    const WindowValue of = Of(window_);
    value.chargeMicroseconds = of.chargeMicroseconds;
    value.temperatureCelsius = of.temperatureCelsius;
    value.uncertaintyMicroseconds = of.uncertaintyMicroseconds;
    window_.clear();
    return value;
  }

 protected:
  // The window's charge time, temperature and bound. It may reorder the window.
  virtual WindowValue Of(std::vector<RecordSample>& window) const = 0;

 private:
  std::size_t size_;
  std::vector<RecordSample> window_;
};

class MedianFilter final : public WindowFilter {
 public:
  using WindowFilter::WindowFilter;

 private:
  WindowValue Of(std::vector<RecordSample>& window) const override {
    double largestBound = 0.0;
    for (const RecordSample& sample : window) {
      largestBound = std::max(largestBound, sample.uncertaintyMicroseconds);
    }
    std::stable_sort(window.begin(), window.end(),
                     [](const RecordSample& a, const RecordSample& b) {
                       return a.temperatureCelsius < b.temperatureCelsius;
                     });
    const std::size_t middle = window.size() / 2;
    WindowValue value{window[middle].chargeMicroseconds, window[middle].temperatureCelsius,
                      largestBound};
    if (window.size() % 2 == 0) {
      const RecordSample& below = window[middle - 1];
      value.chargeMicroseconds = (below.chargeMicroseconds + value.chargeMicroseconds) / 2.0;
      value.temperatureCelsius = (below.temperatureCelsius + value.temperatureCelsius) / 2.0;
    }
    return value;
  }
};

class MeanFilter final : public WindowFilter {
 public:
  using WindowFilter::WindowFilter;

 private:
  WindowValue Of(std::vector<RecordSample>& window) const override {
    WindowValue value;
    for (const RecordSample& sample : window) {
      value.chargeMicroseconds += sample.chargeMicroseconds;
      value.temperatureCelsius += sample.temperatureCelsius;
      value.uncertaintyMicroseconds += sample.uncertaintyMicroseconds;
    }
    const auto size = static_cast<double>(window.size());
    value.chargeMicroseconds /= size;
    value.temperatureCelsius /= size;
    value.uncertaintyMicroseconds /= size;
    return value;
  }
};

class EmaFilter final : public SampleFilter {
 public:
  explicit EmaFilter(double alpha) : alpha_(alpha) {}
  std::optional<RecordSample> Take(const RecordSample& sample) override {
    if (!value_) {
      value_ = sample;
      return value_;
    }
    const auto blend = [this](double now, double before) {
      return alpha_ * now + (1.0 - alpha_) * before;
    };
    // The newest sample with the blended numbers: its time, device and probe as they are.
    RecordSample value = sample;
    value.chargeMicroseconds = blend(sample.chargeMicroseconds, value_->chargeMicroseconds);
    value.temperatureCelsius = blend(sample.temperatureCelsius, value_->temperatureCelsius);
    value.uncertaintyMicroseconds =
        blend(sample.uncertaintyMicroseconds, value_->uncertaintyMicroseconds);
    value_ = std::move(value);
    return value_;
  }

 private:
  double alpha_;
  std::optional<RecordSample> value_;
};

class ThrottleFilter final : public SampleFilter {
 public:
  explicit ThrottleFilter(double seconds) : period_(Milliseconds(seconds)) {}
  std::optional<RecordSample> Take(const RecordSample& sample) override {
    const std::int64_t time = sample.unixMilliseconds;
    if (last_ && time >= *last_ && time - *last_ < period_) {
      return {};
    }
    last_ = time;
    return sample;
  }

 private:
  std::int64_t period_;
  std::optional<std::int64_t> last_;  // the time of the last sample passed
};

class DeltaFilter final : public SampleFilter {
 public:
  explicit DeltaFilter(double celsius) : delta_(celsius) {}
  std::optional<RecordSample> Take(const RecordSample& sample) override {
    if (last_ && std::abs(sample.temperatureCelsius - *last_) < delta_ - kDeltaSlackCelsius) {
      return {};
    }
    last_ = sample.temperatureCelsius;
    return sample;
  }

 private:
  double delta_;
  std::optional<double> last_;  // the temperature of the last sample passed
};

class HeartbeatFilter final : public SampleFilter {
 public:
  // A period shorter than the samples' millisecond is one: a sample passed is never repeated at
  // its own time.
  explicit HeartbeatFilter(double seconds)
      : period_(std::max<std::int64_t>(Milliseconds(seconds), 1)) {}
  std::optional<RecordSample> Take(const RecordSample& sample) override {
    latest_ = sample;
    lastPassed_ = sample.unixMilliseconds;
    return sample;
  }
  std::optional<RecordSample> Tick(std::int64_t unixMilliseconds) override {
    if (!latest_) {
      return {};
    }
    if (unixMilliseconds < lastPassed_) {
      lastPassed_ = unixMilliseconds;
      return {};
    }
    if (unixMilliseconds - lastPassed_ < period_) {
      return {};
    }
    lastPassed_ = unixMilliseconds;
    RecordSample repeat = *latest_;
    repeat.unixMilliseconds = unixMilliseconds;
    return repeat;
  }

 private:
  std::int64_t period_;
  std::optional<RecordSample> latest_;  // the latest sample it got
  std::int64_t lastPassed_ = 0;         // the time of the last sample passed or repeated
};

}  // namespace

std::unique_ptr<SampleFilter> MakeSampleFilter(const Filter& filter) {
  switch (filter.kind) {
    case Filter::Kind::kMedian:
      return std::make_unique<MedianFilter>(filter.value);
    case Filter::Kind::kMean:
      return std::make_unique<MeanFilter>(filter.value);
    case Filter::Kind::kEma:
      return std::make_unique<EmaFilter>(filter.value);
    case Filter::Kind::kThrottle:
      return std::make_unique<ThrottleFilter>(filter.value);
    case Filter::Kind::kDelta:
      return std::make_unique<DeltaFilter>(filter.value);
    case Filter::Kind::kHeartbeat:
      return std::make_unique<HeartbeatFilter>(filter.value);
  }
  return nullptr;
}

FilterChain::FilterChain(const std::vector<Filter>& filters) {
  for (const Filter& filter : filters) {
    filters_.push_back(MakeSampleFilter(filter));
  }
}

std::vector<RecordSample> FilterChain::Take(const RecordSample& sample) {
  std::vector<RecordSample> out;
  Pass(0, sample, out);
  for (std::size_t i = 0; i < filters_.size(); ++i) {
    if (std::optional<RecordSample> due = filters_[i]->Tick(sample.unixMilliseconds)) {
      Pass(i + 1, *due, out);
    }
  }
  return out;
}

void FilterChain::Pass(std::size_t from, const RecordSample& sample,
                       std::vector<RecordSample>& out) {
  if (from == filters_.size()) {
    out.push_back(sample);
    return;
  }
  if (std::optional<RecordSample> passed = filters_[from]->Take(sample)) {
    Pass(from + 1, *passed, out);
  }
}
