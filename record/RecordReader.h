#pragma once
// A CSV record read back, and followed while it grows (a running `vintrel measure` appends to
// it), in either layout: the five fields of kCsvHeader, or six with the probe's name last under
// kCsvProbeHeader. A line that is not a sample (cut off, edited by hand, a stray header, longer
// than any sample's line, fields of the other layout, a probe field that is no name) is skipped
// and counted; a file whose first line is neither header (a UTF-8 byte order mark before it is
// passed over) is no record at all, and neither is an empty file, a directory or a device.
//
// The follower reads in blocks of 1 MiB and hands over each block's times, temperatures and
// probes, 24 bytes a sample, so what it holds is bounded by a block, one line and the names of
// at most kMostRecordProbes probes whatever the file's size: a record of a month is never in
// memory as text. A pipe or a FIFO (`vintrel chart <(...)`) is
// read once to its end, as it comes, and not followed after that.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/RecordSample.h"
#include "rtl/Result.h"

// "2026-12-16T07:24:01.123Z" (the milliseconds may be left out) back to milliseconds since
// 1970 in UTC; false for any other text.
bool ParseIso8601Utc(const std::string& text, std::int64_t& unixMilliseconds);

// One CSV line of a record (without its line break) back to a sample; false for a line that is
// not one: not five RFC 4180 fields, a bad time, a number that is not one. An empty number
// field (a value that was not finite) reads as NaN.
bool ParseCsvSample(std::string_view line, RecordSample& sample);

// The same for a line of a record of `layout`: with kWithProbe, six fields, the last a probe's
// name (IsProbeName, quoted as RFC 4180 has it where it holds a comma or a quote) or empty for a
// sample without one; any other text there refuses the line.
bool ParseCsvSample(std::string_view line, CsvLayout layout, RecordSample& sample);

// What a chart takes of a sample: its time, its temperature (NaN where the record has none) and
// its probe: 0 for a sample without one (a run of one probe), else a number that the follower
// names (RecordFollower::ProbeName), the same for every line of that probe.
struct RecordPoint {
  std::int64_t unixMilliseconds = 0;
  double temperatureCelsius = 0.0;
  std::uint32_t probe = 0;
};

// The same line as ParseCsvSample, the same lines refused, without the device's text (and with
// probe 0).
bool ParseCsvPoint(std::string_view line, RecordPoint& point);

// The same for a line of a record of `layout`; `probe` is the probe's name as the field holds it,
// unquoted (empty for a sample without one, and always in kWithoutProbe), and point.probe is 0.
bool ParseCsvPoint(std::string_view line, CsvLayout layout, RecordPoint& point, std::string& probe);

// The longest line taken as a sample; a longer one is skipped (and counted) without being kept.
inline constexpr std::size_t kLongestRecordLine = 4096;

// The most probes a follower tells apart: a line of one more is skipped and counted.
inline constexpr std::size_t kMostRecordProbes = 256;

class ReadFile;

class RecordFollower {
 public:
  // Receives the samples of one block, in the file's order.
  using Take = std::function<void(std::span<const RecordPoint>)>;

  explicit RecordFollower(std::string path);
  ~RecordFollower();

  // Reads the whole lines added since the last call and hands their samples to `take` (a line
  // still being written waits for its end). A file that became shorter was rotated or truncated:
  // it is read again from its start. What the user is told, for a file that cannot be read, is
  // no regular file or stream, or whose first line is not the record's header; at the first call
  // also for one that is empty. A stream, once read to its end, gives nothing more.
  Result<> Poll(const Take& take);

  // Lines skipped because they were not samples.
  std::uint64_t BrokenLines() const { return broken_; }
  // The name of a RecordPoint's probe; empty for 0. A probe keeps its number for the follower's
  // life, across a rotated file too.
  const std::string& ProbeName(std::uint32_t probe) const;
  // False once a stream has been read to its end: there is nothing to follow.
  bool Following() const { return !streamRead_; }

 private:
  void Restart();
  // Takes `bytes` (the file's next ones) line by line; false when the first line is no header.
  bool TakeBytes(std::string_view bytes, std::vector<RecordPoint>& points);
  bool TakeLine(std::string_view line, std::vector<RecordPoint>& points);
  // The number of the probe named `name` (0 for none), given to it at its first line; nullopt
  // once kMostRecordProbes others have one.
  std::optional<std::uint32_t> ProbeNumber(std::string_view name);
  std::string NoRecord() const;

  std::string path_;
  long long offset_ = 0;
  std::string pending_;    // the start of a line whose end has not been read yet
  bool skipping_ = false;  // the line being read is longer than kLongestRecordLine
  bool headerSeen_ = false;
  CsvLayout layout_ = CsvLayout::kWithoutProbe;  // the header's, once seen
  std::vector<std::string> probes_;              // the name of probe i + 1
  std::string probeText_;                        // the probe field of the line being read
  bool polled_ = false;
  bool streamRead_ = false;
  std::uint64_t broken_ = 0;
  std::vector<char> block_;
};
