#pragma once
// Sinks made of sinks.
//
// SinkFanOut hands every call to each of its sinks in the order they were added; its reports are
// theirs in that order. SinkPerDevice keeps one sink per device, made by its factory at the
// device's first sample (the window publishes each port's readings as a probe of its own).
// OnlyFirstFailure passes on only the first failure report of its sink and drops the others, for
// a channel where every report is a box the user must close and the sink retries on its own.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sink/SampleSink.h"

class SinkFanOut final : public SampleSink {
 public:
  void Add(std::unique_ptr<SampleSink> sink);
  bool Empty() const { return sinks_.empty(); }

  void Take(const RecordSample& sample) override;
  void Reopen() override;
  void Stop() override;
  std::vector<SinkReport> TakeReports() override;
  void Counted(const std::string& device, const std::string& probe, CycleResult result) override;
  std::uint64_t Undelivered() const override;  // the sum of the sinks'
  bool Gone() const override;                  // any of them is gone

 private:
  std::vector<std::unique_ptr<SampleSink>> sinks_;
};

class SinkPerDevice final : public SampleSink {
 public:
  using Factory = std::function<std::unique_ptr<SampleSink>(const std::string& device)>;
  explicit SinkPerDevice(Factory make) : make_(std::move(make)) {}

  void Take(const RecordSample& sample) override;
  void Reopen() override;
  void Stop() override;
  std::vector<SinkReport> TakeReports() override;  // by device, in the devices' order
  std::uint64_t Undelivered() const override;

 private:
  Factory make_;
  std::map<std::string, std::unique_ptr<SampleSink>> sinks_;
};

class OnlyFirstFailure final : public SampleSink {
 public:
  explicit OnlyFirstFailure(std::unique_ptr<SampleSink> sink) : sink_(std::move(sink)) {}

  void Take(const RecordSample& sample) override { sink_->Take(sample); }
  void Reopen() override { sink_->Reopen(); }
  void Stop() override { sink_->Stop(); }
  std::vector<SinkReport> TakeReports() override;
  void Counted(const std::string& device, const std::string& probe, CycleResult result) override {
    sink_->Counted(device, probe, result);
  }
  std::uint64_t Undelivered() const override { return sink_->Undelivered(); }
  bool Gone() const override { return sink_->Gone(); }

 private:
  std::unique_ptr<SampleSink> sink_;
  bool failureSaid_ = false;
};
