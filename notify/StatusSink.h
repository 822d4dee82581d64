#pragma once
// StatusSink composes the one line that a service manager shows of the run (systemd's STATUS=):
// the latest reading of each probe, in the order in which their first samples came, as
// "greenhouse 21.03 °C, cold-frame 4.98 °C"; a sample without a probe's name (the one probe of
// --port) is named by its device. Each temperature is in the run's unit with two decimals and a
// point. The line goes to `show` after every sample that changes it.
//
// It takes no time and keeps no sample beyond the latest of each probe; it does not limit how
// often `show` is called (the receiver does) and never reports.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/TemperatureUnit.h"
#include "sink/SampleSink.h"

class StatusSink final : public SampleSink {
 public:
  using Show = std::function<void(const std::string& line)>;
  StatusSink(TemperatureUnit unit, Show show) : unit_(unit), show_(std::move(show)) {}

  void Take(const RecordSample& sample) override;
  std::vector<SinkReport> TakeReports() override { return {}; }

  const std::string& Line() const { return line_; }

 private:
  TemperatureUnit unit_;
  Show show_;
  std::vector<std::pair<std::string, std::string>> latest_;  // each probe's name and reading
  std::string line_;
};
