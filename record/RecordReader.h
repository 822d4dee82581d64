#pragma once
// A CSV record read back, and followed while it grows (a running `vintrel measure` appends to
// it). Pure C++. A line that is not a sample (cut off, edited by hand, a stray header) is skipped
// and counted; a file whose first line is not the record's header is no record at all.
#include <cstdint>
#include <string>
#include <vector>

#include "record/RecordSample.h"

// "2026-12-16T07:24:01.123Z" (the milliseconds may be left out) back to milliseconds since
// 1970 in UTC; false for any other text.
bool ParseIso8601Utc(const std::string& text, std::int64_t& unixMilliseconds);

// One CSV line of a record (without its line break) back to a sample; false for a line that is
// not one: not five RFC 4180 fields, a bad time, a number that is not one. An empty number
// field (a value that was not finite) reads as NaN.
bool ParseCsvSample(const std::string& line, RecordSample& sample);

class RecordFollower {
 public:
  explicit RecordFollower(std::string path);

  // Reads the whole lines added since the last call into `samples` (a line still being written
  // waits for its end). A file that became shorter was rotated or truncated: it is read again
  // from its start. False, with `error` set, for a file that cannot be read or whose first line
  // is not the record's header.
  bool Poll(std::vector<RecordSample>& samples, std::string& error);

  // Lines skipped because they were not samples.
  std::uint64_t BrokenLines() const { return broken_; }

 private:
  std::string path_;
  long long offset_ = 0;
  std::string pending_;  // the start of a line whose end has not been written yet
  bool headerSeen_ = false;
  std::uint64_t broken_ = 0;
};
