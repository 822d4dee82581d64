#pragma once
// The filters in front of a sink: each sample taken runs through the FilterChain of its probe
// (its device and its probe's name: one chain for each that it has been given samples of, made
// at the first), and what comes out of it goes on to the next sink, in order. So the samples of
// several probes through one FilterSink are filtered each on its own, as through a FilterSink
// each: no window, average or last value mixes two probes, and every value handed on carries its
// own probe. Everything else (Reopen, Stop, the reports, Undelivered, Gone, Counted) is the next
// sink's, passed through unchanged. Passed counts the samples handed on, of every probe, so that
// a run's count can be of what was written rather than of what was measured.
//
// It does not own the next sink, which must outlive it; a window not yet full at Stop is
// dropped, not handed on.
#include <cstdint>
#include <string>
#include <vector>

#include "filter/Filter.h"
#include "filter/FilterChain.h"
#include "sink/SampleSink.h"

class FilterSink final : public SampleSink {
 public:
  FilterSink(const std::vector<Filter>& filters, SampleSink& next)
      : filters_(filters), next_(next) {}

  void Take(const RecordSample& sample) override;
  void Reopen() override { next_.Reopen(); }
  void Stop() override { next_.Stop(); }
  std::vector<SinkReport> TakeReports() override { return next_.TakeReports(); }
  void Counted(const std::string& device, const std::string& probe, CycleResult result) override {
    next_.Counted(device, probe, result);
  }
  std::uint64_t Undelivered() const override { return next_.Undelivered(); }
  bool Gone() const override { return next_.Gone(); }

  // The samples handed to the next sink so far.
  std::uint64_t Passed() const { return passed_; }

 private:
  struct ProbeChain {
    std::string device;
    std::string probe;
    FilterChain chain;
  };
  FilterChain& ChainOf(const RecordSample& sample);

  std::vector<Filter> filters_;
  std::vector<ProbeChain> chains_;  // one a probe, in the order of their first samples
  SampleSink& next_;
  std::uint64_t passed_ = 0;
};
