#include "record/RecordReader.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include "rtl/PointDecimal.h"

namespace {

bool Digits(const std::string& text, std::size_t at, std::size_t count, int& value) {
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

// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The fields of an RFC 4180 line; false for a quote out of place.
bool SplitCsv(const std::string& line, std::vector<std::string>& fields) {
  fields.clear();
  std::string field;
  bool quoted = false;
  bool wasQuoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == ',') {
      fields.push_back(field);
      field.clear();
      wasQuoted = false;
    } else if (c == '"' && field.empty() && !wasQuoted) {
      quoted = true;
      wasQuoted = true;
    } else if (c == '"' || wasQuoted) {
      return false;
    } else {
      field += c;
    }
  }
  if (quoted) {
    return false;
  }
  fields.push_back(field);
  return true;
}

bool NumberField(const std::string& text, double& value) {
  if (text.empty()) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return ParsePointDecimal(text, value);
}

}  // namespace

bool ParseIso8601Utc(const std::string& text, std::int64_t& unixMilliseconds) {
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
  const std::int64_t days = DaysFromCivil(year, month, day);
  unixMilliseconds =
      ((days * 24 + hour) * 60 + minute) * 60'000 + std::int64_t{second} * 1000 + milliseconds;
  return true;
}

bool ParseCsvSample(const std::string& line, RecordSample& sample) {
  std::vector<std::string> fields;
  if (!SplitCsv(line, fields) || fields.size() != 5) {
    return false;
  }
  RecordSample parsed;
  if (!ParseIso8601Utc(fields[0], parsed.unixMilliseconds) ||
      !NumberField(fields[2], parsed.chargeMicroseconds) ||
      !NumberField(fields[3], parsed.temperatureCelsius) ||
      !NumberField(fields[4], parsed.uncertaintyMicroseconds)) {
    return false;
  }
  parsed.device = fields[1];
  sample = parsed;
  return true;
}

RecordFollower::RecordFollower(std::string path) : path_(std::move(path)) {}

bool RecordFollower::Poll(std::vector<RecordSample>& samples, std::string& error) {
  std::ifstream file(path_, std::ios::binary);
  if (!file) {
    error = "cannot read the record " + path_;
    return false;
  }
  file.seekg(0, std::ios::end);
  const long long size = static_cast<long long>(file.tellg());
  if (size < offset_) {
    offset_ = 0;
    pending_.clear();
    headerSeen_ = false;
  }
  if (size == offset_) {
    return true;
  }
  file.seekg(offset_);
  std::string text(static_cast<std::size_t>(size - offset_), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  offset_ += static_cast<long long>(text.size());
  pending_ += text;
  std::size_t begin = 0;
  for (std::size_t end = pending_.find('\n'); end != std::string::npos;
       begin = end + 1, end = pending_.find('\n', begin)) {
    std::string line = pending_.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!headerSeen_) {
      if (line != kCsvHeader) {
        error = path_ + " is not a record of readings: its first line is not \"" +
                std::string(kCsvHeader) + "\"";
        offset_ = 0;
        pending_.clear();
        return false;
      }
      headerSeen_ = true;
      continue;
    }
    RecordSample sample;
    if (ParseCsvSample(line, sample)) {
      samples.push_back(sample);
    } else if (!line.empty()) {
      ++broken_;
    }
  }
  pending_.erase(0, begin);
  return true;
}
