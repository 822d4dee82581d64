#include "record/RecordWriter.h"

#include <cerrno>
#include <utility>

#include "platform/AppendFile.h"
#include "platform/OsError.h"

namespace {

const char* FormatName(RecordFormat format) {
  switch (format) {
    case RecordFormat::kCsv:
      return "CSV";
    case RecordFormat::kJsonLines:
      return "JSON lines";
    case RecordFormat::kInflux:
      return "InfluxDB line protocol";
  }
  return "";
}

}  // namespace

RecordWriter::RecordWriter(std::string name, std::function<int(const std::string&)> append,
                           std::size_t backlogLimit)
    : name_(std::move(name)), append_(std::move(append)), backlogLimit_(backlogLimit) {}

std::string RecordWriter::Add(std::string line) {
  waiting_.push_back(std::move(line));
  return Drain(true);
}

std::string RecordWriter::Flush() {
  return waiting_.empty() ? std::string() : Drain(false);
}

void RecordWriter::TakeOver(RecordWriter& earlier) {
  while (!earlier.waiting_.empty()) {
    waiting_.push_front(std::move(earlier.waiting_.back()));
    earlier.waiting_.pop_back();
  }
  if (earlier.failing_ && !failing_) {
    lastError_ = earlier.lastError_;
  }
  failing_ = failing_ || earlier.failing_;
  late_ += earlier.late_;
  dropped_ += earlier.dropped_;
  earlier.failing_ = false;
  earlier.late_ = 0;
  earlier.dropped_ = 0;
}

// Lines written while a spell of failure lasts, before the new line that ends it, count as late.
std::string RecordWriter::Drain(bool endsWithNewLine) {
  int error = 0;
  std::uint64_t written = 0;
  while (!waiting_.empty()) {
    error = append_(waiting_.front());
    if (error != 0) {
      break;
    }
    waiting_.pop_front();
    ++written;
  }
  if (error == 0) {
    if (!failing_) {
      return {};
    }
    late_ += endsWithNewLine ? written - 1 : written;
    std::string message = "Writing to " + name_ + " works again: " + std::to_string(late_) +
                          " readings were written late";
    if (dropped_ != 0) {
      message += ", and " + std::to_string(dropped_) + " of the oldest were dropped";
    }
    failing_ = false;
    late_ = 0;
    dropped_ = 0;
    return message;
  }
  late_ += written;
  lastError_ = error;
  while (waiting_.size() > backlogLimit_) {
    waiting_.pop_front();
    ++dropped_;
  }
  // A write given up at a stop (ECANCELED) is not a spell of failure to tell: the run ends, and
  // says what was not written.
  const bool told = failing_ || error == ECANCELED;
  failing_ = true;
  if (told) {
    return {};
  }
  return "Cannot write to " + name_ + ": " + OsErrorText(error) +
         ". The readings are kept (a day of them at most) and written once it works again";
}

std::string RecordWriter::UnwrittenMessage() const {
  const std::string why =
      lastError_ == ECANCELED ? "it took nothing more before the stop" : OsErrorText(lastError_);
  return std::to_string(Unwritten()) + " readings were not written to " + name_ + ": " + why;
}

namespace {

// What a run asks of a CSV record: the layout its lines have when the file is new or empty, and
// whether a record of the other layout takes them too.
struct LayoutWanted {
  CsvLayout fresh = CsvLayout::kWithoutProbe;
  bool eitherWillDo = false;
};

Result<OpenedRecord> Open(const std::string& path, RecordFormat format, LayoutWanted wanted,
                          std::size_t backlogLimit) {
  AppendFile::Opened opened = AppendFile::Open(path);
  if (!opened.file) {
    std::string why = OsErrorText(opened.error);
    if (opened.error == ELOOP) {
      why =
          "it is a symbolic link, and a record is never opened through one; name the file "
          "itself";
    } else if (opened.error == ENODEV) {
      why = "it is no regular file (a FIFO, a device or a socket); name a file";
    }
    return Failure{"Cannot open the record " + path + ": " + why};
  }
  if (opened.size > 0 && !BeginsRecordOf(opened.firstLine, format)) {
    return Failure{path + " holds something other than a " + FormatName(format) +
                   " record of readings; name a new file, or one written in that format"};
  }
  const std::optional<CsvLayout> existing =
      opened.size > 0 ? RecordLayoutOf(opened.firstLine, format) : std::nullopt;
  const CsvLayout layout = existing.value_or(wanted.fresh);
  if (layout != wanted.fresh && !wanted.eitherWillDo) {
    if (format == RecordFormat::kCsv && layout == CsvLayout::kWithoutProbe) {
      return Failure{path + " is a record without a probe column (its header is \"" + kCsvHeader +
                     "\"), so it cannot take the readings of several named probes; name a new "
                     "file for them, and this one stays as it is"};
    }
    if (format == RecordFormat::kCsv) {
      return Failure{path + " is a record with a probe column (its header is \"" + kCsvProbeHeader +
                     "\"), and these readings are written without one; name a new file for "
                     "them, and this one stays as it is"};
    }
    if (layout == CsvLayout::kWithoutProbe) {
      return Failure{path + " is a " + FormatName(format) +
                     " record of one probe's readings (its first reading names no probe), so it "
                     "cannot take the readings of several named probes, as a CSV record cannot; "
                     "name a new file for them, and this one stays as it is"};
    }
    return Failure{path + " is a " + FormatName(format) +
                   " record of named probes' readings, and these readings are written without a "
                   "probe; name a new file for them, and this one stays as it is"};
  }
  if (format == RecordFormat::kCsv && opened.size == 0) {
    if (const int error = opened.file->Append(std::string(CsvHeaderOf(layout)) + "\n");
        error != 0) {
      return Failure{"Cannot write to " + path + ": " + OsErrorText(error)};
    }
  }
  std::shared_ptr<AppendFile> file = std::move(opened.file);
  return OpenedRecord{
      std::make_unique<RecordWriter>(
          path, [file](const std::string& line) { return file->Append(line); }, backlogLimit),
      layout};
}

}  // namespace

Result<std::unique_ptr<RecordWriter>> OpenRecord(const std::string& path, RecordFormat format,
                                                 std::size_t backlogLimit) {
  Result<OpenedRecord> opened =
      ReopenRecordFor(path, format, CsvLayout::kWithoutProbe, backlogLimit);
  if (!opened) {
    return std::move(opened).TakeFailure();
  }
  return std::move(opened->writer);
}

Result<OpenedRecord> OpenRecordFor(const std::string& path, RecordFormat format,
                                   RecordProbes probes, std::size_t backlogLimit) {
  return probes == RecordProbes::kNamed
             ? Open(path, format, {CsvLayout::kWithProbe, false}, backlogLimit)
             : Open(path, format, {CsvLayout::kWithoutProbe, true}, backlogLimit);
}

Result<OpenedRecord> ReopenRecordFor(const std::string& path, RecordFormat format, CsvLayout layout,
                                     std::size_t backlogLimit) {
  return Open(path, format, {layout, false}, backlogLimit);
}
