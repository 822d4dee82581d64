#include "record/RecordReader.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/OsError.h"
#include "platform/ReadFile.h"
#include "rtl/PointDecimal.h"

namespace {

constexpr std::size_t kBlockBytes = 1 << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool ParseTime(std::string_view text, std::int64_t& unixMilliseconds) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
  if (!Digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) ||
      text[16] != ':' || !Digits(text, 17, 2, second)) {
    return false;
  }
  std::size_t end = 19;
  if (text[19] == '.') {
    if (!Digits(text, 20, 3, milliseconds)) {
      return false;
    }
    end = 23;
  }
  if (text.size() != end + 1 || text[end] != 'Z' || month < 1 || month > 12 || day < 1 ||
      day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  // A day past the month's end (February 31) counts on into the next month, as sys_days does
  // for a valid year and month.
  namespace chrono = std::chrono;
  const chrono::sys_days date{chrono::year{year} / chrono::month{static_cast<unsigned>(month)} /
                              chrono::day{static_cast<unsigned>(day)}};
  unixMilliseconds = (date + chrono::hours{hour} + chrono::minutes{minute} +
                      chrono::seconds{second} + chrono::milliseconds{milliseconds})
                         .time_since_epoch()
                         .count();
  return true;
}

// A field of an RFC 4180 line: its text without the quotes around it, and whether that text
// holds doubled quotes (only the device's text and the probe's name are ever unescaped; a quote
// in any other field makes it no time and no number).
struct CsvField {
  std::string_view text;
  bool escaped = false;
};

constexpr int kMostFields = 6;

// The `wanted` fields of a record's line, without copying them; false for any other count of
// fields or a quote out of place. The count is the layout's, known where the line is read, so
// that the loop over a record's lines is compiled for it.
template <int wanted>
bool SplitCsv(std::string_view line, CsvField (&fields)[kMostFields]) {
  const std::size_t size = line.size();
  std::size_t i = 0;
  int count = 0;
  for (;;) {
    if (count == wanted) {
      return false;
    }
    CsvField& field = fields[count++];
    field = {};
    if (i < size && line[i] == '"') {
      const std::size_t begin = i + 1;
      std::size_t at = begin;
      for (;;) {
        const std::size_t quote = line.find('"', at);
        if (quote == std::string_view::npos) {
          return false;
        }
        if (quote + 1 < size && line[quote + 1] == '"') {
          field.escaped = true;
          at = quote + 2;
          continue;
        }
        field.text = line.substr(begin, quote - begin);
        i = quote + 1;
        break;
      }
      if (i < size && line[i] != ',') {
        return false;
      }
    } else {
      std::size_t end = i;
      while (end < size && line[end] != ',' && line[end] != '"') {
        ++end;
      }
      if (end < size && line[end] == '"') {
        return false;
      }
      field.text = line.substr(i, end - i);
      i = end;
    }
    if (i >= size) {
      return count == wanted;
    }
    ++i;  // the comma
  }
}

// A plain decimal ("-21.0016", "95823.49") of at most 15 digits: its digits as an integer are
// exact in a double, and so is the power of ten, so their quotient is the correctly rounded
// value, the same that from_chars gives. Anything else (an exponent, a sign "+", more digits) is
// left to ParsePointDecimal.
bool PlainDecimal(std::string_view text, double& value) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  i += negative ? 1 : 0;
  std::int64_t digits = 0;
  int count = 0;
  int decimals = -1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = digits * 10 + (c - '0');
      ++count;
      decimals += decimals >= 0 ? 1 : 0;
    } else if (c == '.' && decimals < 0 && count > 0) {
      decimals = 0;
    } else {
      return false;
    }
  }
  if (count == 0 || count > 15 || decimals == 0) {
    return false;
  }
  const double magnitude = static_cast<double>(digits) / kPowers[decimals < 0 ? 0 : decimals];
  value = negative ? -magnitude : magnitude;
  return true;
}

bool NumberField(std::string_view text, double& value) {
  if (text.empty()) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return PlainDecimal(text, value) || ParsePointDecimal(text, value);
}

template <CsvLayout layout>
bool ParseFields(std::string_view line, CsvField (&fields)[kMostFields], std::int64_t& time,
                 double (&numbers)[3]) {
  constexpr bool kProbe = layout == CsvLayout::kWithProbe;
  return SplitCsv<(kProbe ? 6 : 5)>(line, fields) && ParseTime(fields[0].text, time) &&
         NumberField(fields[2].text, numbers[0]) && NumberField(fields[3].text, numbers[1]) &&
         NumberField(fields[4].text, numbers[2]);
}

// The text of `field` with its doubled quotes made single, into `text`.
void Unescaped(const CsvField& field, std::string& text) {
  if (!field.escaped) {
    text.assign(field.text);
    return;
  }
  text.clear();
  for (std::size_t i = 0; i < field.text.size(); ++i) {
    text += field.text[i];
    i += field.text[i] == '"' ? 1 : 0;
  }
}

// The probe field of a line of `layout` into `probe`: empty, or a probe's name (IsProbeName);
// false for any other text.
template <CsvLayout layout>
bool ProbeField(const CsvField (&fields)[kMostFields], std::string& probe) {
  if constexpr (layout == CsvLayout::kWithProbe) {
    Unescaped(fields[5], probe);
    return probe.empty() || IsProbeName(probe);
  }
  probe.clear();
  return true;
}

template <CsvLayout layout>
bool ParseSample(std::string_view line, RecordSample& sample) {
  CsvField fields[kMostFields];
  std::int64_t time = 0;
  double numbers[3];
  if (!ParseFields<layout>(line, fields, time, numbers) ||
      !ProbeField<layout>(fields, sample.probe)) {
    return false;
  }
  sample.unixMilliseconds = time;
  Unescaped(fields[1], sample.device);
  sample.chargeMicroseconds = numbers[0];
  sample.temperatureCelsius = numbers[1];
  sample.uncertaintyMicroseconds = numbers[2];
  return true;
}

template <CsvLayout layout>
bool ParsePoint(std::string_view line, RecordPoint& point, std::string& probe) {
  CsvField fields[kMostFields];
  std::int64_t time = 0;
  double numbers[3];
  if (!ParseFields<layout>(line, fields, time, numbers) || !ProbeField<layout>(fields, probe)) {
    return false;
  }
  point = {time, numbers[1], 0};
  return true;
}

}  // namespace

bool ParseIso8601Utc(const std::string& text, std::int64_t& unixMilliseconds) {
  return ParseTime(text, unixMilliseconds);
}

bool ParseCsvSample(std::string_view line, RecordSample& sample) {
  return ParseCsvSample(line, CsvLayout::kWithoutProbe, sample);
}

bool ParseCsvSample(std::string_view line, CsvLayout layout, RecordSample& sample) {
  return layout == CsvLayout::kWithProbe ? ParseSample<CsvLayout::kWithProbe>(line, sample)
                                         : ParseSample<CsvLayout::kWithoutProbe>(line, sample);
}

bool ParseCsvPoint(std::string_view line, RecordPoint& point) {
  std::string probe;
  return ParsePoint<CsvLayout::kWithoutProbe>(line, point, probe);
}

bool ParseCsvPoint(std::string_view line, CsvLayout layout, RecordPoint& point,
                   std::string& probe) {
  return layout == CsvLayout::kWithProbe ? ParsePoint<CsvLayout::kWithProbe>(line, point, probe)
                                         : ParsePoint<CsvLayout::kWithoutProbe>(line, point, probe);
}

RecordFollower::RecordFollower(std::string path) : path_(std::move(path)) {}

RecordFollower::~RecordFollower() = default;

std::string RecordFollower::NoRecord() const {
  return path_ + " is not a record of readings: its first line is neither \"" +
         std::string(kCsvHeader) + "\" nor \"" + kCsvProbeHeader + "\"";
}

const std::string& RecordFollower::ProbeName(std::uint32_t probe) const {
  static const std::string none;
  return probe == 0 || probe > probes_.size() ? none : probes_[probe - 1];
}

std::optional<std::uint32_t> RecordFollower::ProbeNumber(std::string_view name) {
  if (name.empty()) {
    return 0;
  }
  for (std::size_t i = 0; i < probes_.size(); ++i) {
    if (probes_[i] == name) {
      return static_cast<std::uint32_t>(i + 1);
    }
  }
  if (probes_.size() == kMostRecordProbes) {
    return std::nullopt;
  }
  probes_.emplace_back(name);
  return static_cast<std::uint32_t>(probes_.size());
}

void RecordFollower::Restart() {
  offset_ = 0;
  pending_.clear();
  skipping_ = false;
  headerSeen_ = false;
}

bool RecordFollower::TakeLine(std::string_view line, std::vector<RecordPoint>& points) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (!headerSeen_) {
    if (line.starts_with(kByteOrderMark)) {
      line.remove_prefix(kByteOrderMark.size());
    }
    const std::optional<CsvLayout> layout = CsvLayoutOf(line);
    if (!layout) {
      return false;
    }
    layout_ = *layout;
    headerSeen_ = true;
    return true;
  }
  RecordPoint point;
  std::string& probe = probeText_;
  if (!ParseCsvPoint(line, layout_, point, probe)) {
    broken_ += line.empty() ? 0 : 1;
    return true;
  }
  if (!probe.empty()) {
    const std::optional<std::uint32_t> number = ProbeNumber(probe);
    if (!number) {
      ++broken_;
      return true;
    }
    point.probe = *number;
  }
  points.push_back(point);
  return true;
}

// A line longer than kLongestRecordLine is dropped as it comes: what is kept of a line is never
// more than that, so a file of one endless line (a sparse file's hole, NULs) costs no memory.
bool RecordFollower::TakeBytes(std::string_view bytes, std::vector<RecordPoint>& points) {
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const void* found = std::memchr(bytes.data() + begin, '\n', bytes.size() - begin);
    const std::size_t end =
        found == nullptr ? bytes.size()
                         : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    const std::string_view piece = bytes.substr(begin, end - begin);
    begin = end + 1;
    if (skipping_) {
      skipping_ = found == nullptr;
      continue;
    }
    if (pending_.size() + piece.size() > kLongestRecordLine) {
      if (!headerSeen_) {
        return false;
      }
      ++broken_;
      pending_.clear();
      skipping_ = found == nullptr;
      continue;
    }
    if (found == nullptr) {
      pending_.append(piece);
      break;
    }
    if (pending_.empty()) {
      if (!TakeLine(piece, points)) {
        return false;
      }
    } else {
      pending_.append(piece);
      if (!TakeLine(pending_, points)) {
        return false;
      }
      pending_.clear();
    }
  }
  return true;
}

Result<> RecordFollower::Poll(const Take& take) {
  if (streamRead_) {
    return {};
  }
  const ReadFile::Opened opened = ReadFile::Open(path_);
  if (!opened.file) {
    return Failure{"cannot read the record " + path_ + ": " + OsErrorText(opened.error)};
  }
  ReadFile& file = *opened.file;
  switch (file.GetKind()) {
    case ReadFile::Kind::kRegular:
    case ReadFile::Kind::kStream:
    case ReadFile::Kind::kSocket:
      break;
    case ReadFile::Kind::kDirectory:
      return Failure{path_ + " is a directory, not a record of readings"};
    case ReadFile::Kind::kCharacterDevice:
    case ReadFile::Kind::kBlockDevice:
      return Failure{path_ + " is a device, not a record of readings"};
    case ReadFile::Kind::kOther:
      return Failure{path_ + " is neither a file nor a pipe, so no record of readings"};
  }
  const bool stream =
      file.GetKind() == ReadFile::Kind::kStream || file.GetKind() == ReadFile::Kind::kSocket;
  if (stream) {
    Restart();
  } else {
    long long size = 0;
    if (const int failed = file.Size(size); failed != 0) {
      return Failure{"cannot read the record " + path_ + ": " + OsErrorText(failed)};
    }
    if (size < offset_) {
      Restart();
    }
  }
  const bool first = !polled_;
  polled_ = true;
  block_.resize(kBlockBytes);
  std::vector<RecordPoint> points;
  points.reserve(kBlockBytes / 40);
  long long at = offset_;
  for (;;) {
    if (skipping_) {
      // A hole of a sparse file holds no line break: the line being skipped goes on past it.
      long long next = at;
      if (file.NextData(at, next) == 0 && next > at) {
        at = next;
      }
    }
    std::size_t got = 0;
    if (const int failed = file.Read(at, block_.data(), block_.size(), got); failed != 0) {
      return Failure{"cannot read the record " + path_ + ": " + OsErrorText(failed)};
    }
    if (got == 0) {
      break;
    }
    at += static_cast<long long>(got);
    points.clear();
    if (!TakeBytes(std::string_view(block_.data(), got), points)) {
      Restart();
      return Failure{NoRecord()};
    }
    if (!points.empty()) {
      take(points);
    }
  }
  offset_ = stream ? 0 : at;
  streamRead_ = stream;
  std::vector<char>().swap(block_);
  if (!headerSeen_) {
    std::string_view line = pending_;
    if (line.starts_with(kByteOrderMark)) {
      line.remove_prefix(kByteOrderMark.size());
    }
    if (const std::optional<CsvLayout> layout = CsvLayoutOf(line)) {
      layout_ = *layout;
      headerSeen_ = true;
      pending_.clear();
    } else if (first || stream) {
      Restart();
      return Failure{at == 0 ? path_ + " is empty: it holds no record of readings" : NoRecord()};
    }
  }
  return {};
}
