#pragma once
// The appending writer of a record file. Every line is handed to the file at once, in one write.
// A write that fails (ENOSPC, EIO, the medium gone) does not stop the measurement: the line waits
// in memory with those after it, up to a bound, beyond which the oldest are dropped and counted;
// at each new line the waiting ones are tried again first, in order, and none is written twice.
// The user is told twice at most per spell of failure: when it begins and when writing works
// again (with how many lines came late and how many were dropped). A write that the append
// function gave up because the run is stopping (ECANCELED) is not told as a failure; at the end
// of a run, UnwrittenMessage says what never went out.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "record/RecordSample.h"
#include "rtl/Result.h"

// At most two shown cycles a second (each rests 500 ms): a day of them.
inline constexpr std::size_t kDayOfSamples = 2 * 86'400;

class RecordWriter {
 public:
  // `append` writes one line and returns 0 or the errno; `name` is the file as the user named it.
  RecordWriter(std::string name, std::function<int(const std::string& line)> append,
               std::size_t backlogLimit = kDayOfSamples);

  // Writes the waiting lines, then `line`. Returns what the user is to be told, when the state
  // changed with this line; else an empty text.
  std::string Add(std::string line);

  // Writes the waiting lines, as at the end of a run; the same messages as Add.
  std::string Flush();

  // Takes the waiting lines of `earlier` (a writer of the same record before it was opened anew,
  // after a log rotation) to be written first, with its spell of failure; `earlier` keeps none.
  void TakeOver(RecordWriter& earlier);

  std::size_t Waiting() const { return waiting_.size(); }

  // The lines of the present spell of failure that were never written: those that wait and
  // those dropped; 0 when the last write worked. What the user is told of them at the end of a
  // run, with the reason of the last failed write.
  std::uint64_t Unwritten() const { return waiting_.size() + dropped_; }
  std::string UnwrittenMessage() const;

 private:
  std::string Drain(bool endsWithNewLine);

  std::string name_;
  std::function<int(const std::string&)> append_;
  std::size_t backlogLimit_;
  std::deque<std::string> waiting_;
  bool failing_ = false;
  std::uint64_t late_ = 0;     // lines of this spell of failure that waited
  std::uint64_t dropped_ = 0;  // lines of this spell of failure that were dropped
  int lastError_ = 0;          // the errno of the last failed write
};

// Opens `path` to append samples of `format`, writing the CSV header when the file is new or
// empty. A file that holds something else (another format, another header) is refused, so
// formats are never mixed; so is one that cannot be opened or whose header cannot be written,
// a symbolic link and anything but a regular file (see AppendFile.h). The writer is never null.
// The lines are the caller's: a CSV record here is one without a probe column (kCsvHeader), and
// one with that column is refused too.
Result<std::unique_ptr<RecordWriter>> OpenRecord(const std::string& path, RecordFormat format,
                                                 std::size_t backlogLimit = kDayOfSamples);

// Whether a run's samples carry the names of their probes (a run of several) or not (a run of
// one probe, which its device names). A record tells the two apart by its first line (see
// RecordLayoutOf): a CSV one by its header, a JSON lines or line protocol one by the probe its
// first reading names or not.
enum class RecordProbes { kUnnamed, kNamed };

struct OpenedRecord {
  std::unique_ptr<RecordWriter> writer;  // never null
  // The CSV layout that every line written to the file must have (see FormatSample); for the
  // other formats the kind of record (RecordLayoutOf) that a reopened file must be.
  CsvLayout layout = CsvLayout::kWithoutProbe;
};

// As OpenRecord, for a run whose samples `probes` says of, with the layout its lines must take.
// A new or empty CSV file gets kCsvHeader for unnamed samples, as it always did, and
// kCsvProbeHeader for named ones. An existing record is never rewritten: unnamed samples go into
// either layout (into one with the probe column with that field empty); named ones into a record
// with the column only, and a record without it is refused with what to do instead (a new file).
// The same holds for every format: a JSON lines or line protocol record whose first reading names
// no probe is a record of one probe, and refuses the readings of named ones as a CSV one does,
// though each of its lines could carry a name, so that a record is of one kind whatever its format.
Result<OpenedRecord> OpenRecordFor(const std::string& path, RecordFormat format,
                                   RecordProbes probes, std::size_t backlogLimit = kDayOfSamples);

// The same file opened again by the run that opened it (a rotated log): the run's lines keep
// their layout, so a new or empty file gets the header of `layout`, and a CSV record of the
// other layout is refused.
Result<OpenedRecord> ReopenRecordFor(const std::string& path, RecordFormat format, CsvLayout layout,
                                     std::size_t backlogLimit = kDayOfSamples);
