#pragma once
// The record file or the standard output, in any of the record's formats, as a sink. Its reports
// are the writer's: when writing fails and when it works again, a reopen that failed, and at Stop
// the readings that were never written, which Undelivered counts.
#include <memory>
#include <string>

#include "record/SampleOutput.h"
#include "rtl/Result.h"
#include "sink/SampleSink.h"

class RecordSink final : public SampleSink {
 public:
  // As SampleOutput::Open: the file `path`, or the standard output when it is empty. A run of
  // several probes passes RecordProbes::kNamed: its samples are written with their probes, and a
  // CSV record written without the probe column is refused (the message says to name a new
  // file); a run of one probe appends to a record of either layout.
  static Result<std::unique_ptr<RecordSink>> Open(const std::string& path, RecordFormat format,
                                                  RecordProbes probes = RecordProbes::kUnnamed);
  // The lines of `format` go to `writer` alone (see SampleOutput::Over).
  static std::unique_ptr<RecordSink> Over(std::unique_ptr<RecordWriter> writer, RecordFormat format,
                                          CsvLayout layout = CsvLayout::kWithoutProbe);

  void Take(const RecordSample& sample) override;
  void Reopen() override;
  void Stop() override;
  std::vector<SinkReport> TakeReports() override;
  std::uint64_t Undelivered() const override { return output_->Unwritten(); }
  bool Gone() const override { return output_->ReaderGone(); }

 private:
  explicit RecordSink(std::unique_ptr<SampleOutput> output) : output_(std::move(output)) {}
  void Say(std::string text);

  std::unique_ptr<SampleOutput> output_;
  std::vector<SinkReport> reports_;
  bool stopped_ = false;
};
