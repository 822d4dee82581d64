#include "sink/SinkFanOut.h"

#include <algorithm>
#include <iterator>

namespace {
void Append(std::vector<SinkReport>& to, std::vector<SinkReport> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
}  // namespace

void SinkFanOut::Add(std::unique_ptr<SampleSink> sink) {
  sinks_.push_back(std::move(sink));
}

void SinkFanOut::Take(const RecordSample& sample) {
  for (const auto& sink : sinks_) {
    sink->Take(sample);
  }
}

void SinkFanOut::Reopen() {
  for (const auto& sink : sinks_) {
    sink->Reopen();
  }
}

void SinkFanOut::Stop() {
  for (const auto& sink : sinks_) {
    sink->Stop();
  }
}

std::vector<SinkReport> SinkFanOut::TakeReports() {
  std::vector<SinkReport> reports;
  for (const auto& sink : sinks_) {
    Append(reports, sink->TakeReports());
  }
  return reports;
}

void SinkFanOut::Counted(const std::string& device, const std::string& probe, CycleResult result) {
  for (const auto& sink : sinks_) {
    sink->Counted(device, probe, result);
  }
}

std::uint64_t SinkFanOut::Undelivered() const {
  std::uint64_t undelivered = 0;
  for (const auto& sink : sinks_) {
    undelivered += sink->Undelivered();
  }
  return undelivered;
}

bool SinkFanOut::Gone() const {
  return std::any_of(sinks_.begin(), sinks_.end(), [](const auto& sink) { return sink->Gone(); });
}

void SinkPerDevice::Take(const RecordSample& sample) {
  std::unique_ptr<SampleSink>& sink = sinks_[sample.device];
  if (!sink) {
    sink = make_(sample.device);
  }
  sink->Take(sample);
}

void SinkPerDevice::Reopen() {
  for (const auto& [device, sink] : sinks_) {
    sink->Reopen();
  }
}

void SinkPerDevice::Stop() {
  for (const auto& [device, sink] : sinks_) {
    sink->Stop();
  }
}

std::vector<SinkReport> SinkPerDevice::TakeReports() {
  std::vector<SinkReport> reports;
  for (const auto& [device, sink] : sinks_) {
    Append(reports, sink->TakeReports());
  }
  return reports;
}

std::uint64_t SinkPerDevice::Undelivered() const {
  std::uint64_t undelivered = 0;
  for (const auto& [device, sink] : sinks_) {
    undelivered += sink->Undelivered();
  }
  return undelivered;
}

std::vector<SinkReport> OnlyFirstFailure::TakeReports() {
  std::vector<SinkReport> passed;
  for (SinkReport& report : sink_->TakeReports()) {
    if (report.failure && !failureSaid_) {
      failureSaid_ = true;
      passed.push_back(std::move(report));
    }
  }
  return passed;
}
