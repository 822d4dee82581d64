#include "sink/RecordSink.h"

#include <utility>

Result<std::unique_ptr<RecordSink>> RecordSink::Open(const std::string& path, RecordFormat format,
                                                     RecordProbes probes) {
  Result<std::unique_ptr<SampleOutput>> output = SampleOutput::Open(path, format, probes);
  if (!output) {
    return std::move(output).TakeFailure();
  }
  return std::unique_ptr<RecordSink>(new RecordSink(std::move(*output)));
}

std::unique_ptr<RecordSink> RecordSink::Over(std::unique_ptr<RecordWriter> writer,
                                             RecordFormat format, CsvLayout layout) {
  return std::unique_ptr<RecordSink>(
      new RecordSink(SampleOutput::Over(std::move(writer), format, layout)));
}

void RecordSink::Say(std::string text) {
  if (!text.empty()) {
    reports_.push_back({std::move(text), output_->Failing()});
  }
}

void RecordSink::Take(const RecordSample& sample) {
  Say(output_->Write(sample));
}

void RecordSink::Reopen() {
  Say(output_->Reopen());
}

void RecordSink::Stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  Say(output_->Flush());
  if (output_->Unwritten() != 0) {
    reports_.push_back({output_->UnwrittenMessage(), true});
  }
}

std::vector<SinkReport> RecordSink::TakeReports() {
  return std::exchange(reports_, {});
}
