#include "record/SampleOutput.h"

#include <cerrno>
#include <utility>

#include "platform/AppendFile.h"
#include "platform/OsError.h"

SampleOutput::SampleOutput(std::string path, RecordFormat format, CsvLayout layout,
                           std::unique_ptr<RecordWriter> writer)
    : path_(std::move(path)), format_(format), layout_(layout), writer_(std::move(writer)) {}

Result<std::unique_ptr<SampleOutput>> SampleOutput::Open(const std::string& path,
                                                         RecordFormat format, RecordProbes probes) {
  if (!path.empty()) {
    Result<OpenedRecord> opened = OpenRecordFor(path, format, probes);
    if (!opened) {
      return std::move(opened).TakeFailure();
    }
    return std::unique_ptr<SampleOutput>(
        new SampleOutput(path, format, opened->layout, std::move(opened->writer)));
  }
  const CsvLayout layout =
      probes == RecordProbes::kNamed ? CsvLayout::kWithProbe : CsvLayout::kWithoutProbe;
  auto output = std::unique_ptr<SampleOutput>(new SampleOutput(path, format, layout, nullptr));
  std::shared_ptr<bool> gone = output->readerGone_;
  output->writer_ =
      std::make_unique<RecordWriter>("the standard output", [gone](const std::string& line) {
        const int result = WriteStandardOutput(line);
        *gone = *gone || result == EPIPE;
        return result;
      });
  if (format == RecordFormat::kCsv) {
    if (const int failed = WriteStandardOutput(std::string(CsvHeaderOf(layout)) + "\n");
        failed != 0) {
      return Failure{"Cannot write to the standard output: " + OsErrorText(failed)};
    }
  }
  return output;
}

std::unique_ptr<SampleOutput> SampleOutput::Over(std::unique_ptr<RecordWriter> writer,
                                                 RecordFormat format, CsvLayout layout) {
  return std::unique_ptr<SampleOutput>(new SampleOutput({}, format, layout, std::move(writer)));
}

std::string SampleOutput::Write(const RecordSample& sample) {
  return writer_->Add(FormatSample(sample, format_, layout_));
}

std::string SampleOutput::Reopen() {
  if (path_.empty()) {
    return {};
  }
  Result<OpenedRecord> opened = ReopenRecordFor(path_, format_, layout_);
  if (!opened) {
    return opened.Message() + "; going on with the file as it was opened";
  }
  opened->writer->TakeOver(*writer_);
  writer_ = std::move(opened->writer);
  return writer_->Flush();
}

std::string SampleOutput::Flush() {
  return writer_->Flush();
}

std::uint64_t SampleOutput::Unwritten() const {
  return ReaderGone() ? 0 : writer_->Unwritten();
}

std::string SampleOutput::UnwrittenMessage() const {
  return writer_->UnwrittenMessage();
}
