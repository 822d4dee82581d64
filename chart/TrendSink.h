#pragma once
// The trend window as a sink: every sample is stored for the window's next redraw. It has nothing
// to report. The window must outlive the sink's last Take.
#include <vector>

#include "chart/TrendWindow.h"
#include "sink/SampleSink.h"

class TrendSink final : public SampleSink {
 public:
  explicit TrendSink(TrendWindow& window) : window_(window) {}

  void Take(const RecordSample& sample) override {
    window_.AddSample(sample.unixMilliseconds, sample.temperatureCelsius);
  }
  std::vector<SinkReport> TakeReports() override { return {}; }

 private:
  TrendWindow& window_;
};
