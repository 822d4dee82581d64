#include "filter/FilterSink.h"

void FilterSink::Take(const RecordSample& sample) {
  for (const RecordSample& out : ChainOf(sample).Take(sample)) {
    next_.Take(out);
    ++passed_;
  }
}

// A run has a few probes a sink, so a look along them is as quick as any index.
FilterChain& FilterSink::ChainOf(const RecordSample& sample) {
  for (ProbeChain& known : chains_) {
    if (known.probe == sample.probe && known.device == sample.device) {
      return known.chain;
    }
  }
  chains_.push_back({sample.device, sample.probe, FilterChain(filters_)});
  return chains_.back().chain;
}
