#pragma once
// Where a run's samples are written: a record file, opened anew on request (a rotated log), or
// the standard output, in any of the record's formats, through a RecordWriter (which keeps the
// lines that cannot be written yet and says when writing fails and works again).
#include <cstdint>
#include <memory>
#include <string>

#include "record/RecordSample.h"
#include "record/RecordWriter.h"
#include "rtl/Result.h"

class SampleOutput {
 public:
  // The record file `path`, or the standard output when `path` is empty (with the CSV header
  // first); what the user is told when the file cannot be opened or holds another format, or the
  // header cannot be written. `probes` says whether the samples carry their probes' names, and so
  // which CSV records take them (see OpenRecordFor): for named ones the header on the standard
  // output and in a new file is kCsvProbeHeader, and a record without the column is refused.
  static Result<std::unique_ptr<SampleOutput>> Open(const std::string& path, RecordFormat format,
                                                    RecordProbes probes = RecordProbes::kUnnamed);
  // The lines of `format` (CSV ones of `layout`) go to `writer` alone (a writer over a pipe or a
  // test's function); Reopen does nothing.
  static std::unique_ptr<SampleOutput> Over(std::unique_ptr<RecordWriter> writer,
                                            RecordFormat format,
                                            CsvLayout layout = CsvLayout::kWithoutProbe);

  // Appends the sample; what the user is to be told, when the output's state changed ("" when
  // nothing is to be said).
  std::string Write(const RecordSample& sample);
  // Opens the file again (for a rotated log), keeping the lines that still wait and the CSV
  // layout of the run (a new file gets its header, a record of the other layout is refused);
  // what the user is told when that failed (the old file is then kept). Nothing for the standard
  // output.
  std::string Reopen();
  // Writes what still waits; the message as Write gives it.
  std::string Flush();
  // Whether the last line is still waiting to be written.
  bool Failing() const { return writer_->Waiting() != 0; }
  // After the last Flush: how many readings were never written (0 also when the standard
  // output's reader has gone, as no one is left to miss them), and what the user is told of them.
  std::uint64_t Unwritten() const;
  std::string UnwrittenMessage() const;
  // The standard output's reader has gone (EPIPE): there is no one left to measure for.
  bool ReaderGone() const { return *readerGone_; }

 private:
  SampleOutput(std::string path, RecordFormat format, CsvLayout layout,
               std::unique_ptr<RecordWriter> writer);
  std::string path_;
  RecordFormat format_;
  CsvLayout layout_;
  std::unique_ptr<RecordWriter> writer_;
  std::shared_ptr<bool> readerGone_ = std::make_shared<bool>(false);
};
