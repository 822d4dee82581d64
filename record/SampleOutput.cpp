#include "record/SampleOutput.h"

#include <cerrno>
#include <utility>

#include "platform/AppendFile.h"
#include "platform/OsError.h"

SampleOutput::SampleOutput(std::string path, RecordFormat format,
                           std::unique_ptr<RecordWriter> writer)
    : path_(std::move(path)), format_(format), writer_(std::move(writer)) {}

Result<std::unique_ptr<SampleOutput>> SampleOutput::Open(const std::string& path,
                                                         RecordFormat format) {
  if (!path.empty()) {
    Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path, format);
    if (!opened) {
      return std::move(opened).TakeFailure();
    }
    return std::unique_ptr<SampleOutput>(new SampleOutput(path, format, std::move(*opened)));
  }
  auto output = std::unique_ptr<SampleOutput>(new SampleOutput(path, format, nullptr));
  std::shared_ptr<bool> gone = output->readerGone_;
  output->writer_ =
      std::make_unique<RecordWriter>("the standard output", [gone](const std::string& line) {
        const int result = WriteStandardOutput(line);
        *gone = *gone || result == EPIPE;
        return result;
      });
  if (format == RecordFormat::kCsv) {
    if (const int failed = WriteStandardOutput(std::string(kCsvHeader) + "\n"); failed != 0) {
      return Failure{"Cannot write to the standard output: " + OsErrorText(failed)};
    }
  }
  return output;
}

std::unique_ptr<SampleOutput> SampleOutput::Over(std::unique_ptr<RecordWriter> writer,
                                                 RecordFormat format) {
  return std::unique_ptr<SampleOutput>(new SampleOutput({}, format, std::move(writer)));
}

std::string SampleOutput::Write(const RecordSample& sample) {
  return writer_->Add(FormatSample(sample, format_));
}

std::string SampleOutput::Reopen() {
  if (path_.empty()) {
    return {};
  }
  Result<std::unique_ptr<RecordWriter>> opened = OpenRecord(path_, format_);
  if (!opened) {
    return opened.Message() + "; going on with the file as it was opened";
  }
  (*opened)->TakeOver(*writer_);
  writer_ = std::move(*opened);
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
