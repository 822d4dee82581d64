#include "filter/FilterSink.h"

void FilterSink::Take(const RecordSample& sample) {
  for (const RecordSample& out : chain_.Take(sample)) {
    next_.Take(out);
    ++passed_;
  }
}
