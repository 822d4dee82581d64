#include "testsupport/RecordFile.h"

#include <fstream>
#include <optional>
#include <utility>

#include "record/RecordReader.h"

RecordFile ReadRecordFile(const std::string& path) {
  RecordFile record;
  std::ifstream file(path);
  std::string line;
  std::optional<CsvLayout> layout;
  // Exactly as a run writes it: without a "\r" before the line break.
  if (std::getline(file, line) && !line.ends_with('\r')) {
    layout = CsvLayoutOf(line);
  }
  if (!layout) {
    record.fault = "the record " + path + " does not begin with a CSV header";
    return record;
  }
  record.layout = *layout;
  for (int number = 2; std::getline(file, line); ++number) {
    RecordSample sample;
    if (!ParseCsvSample(line, *layout, sample)) {
      record.fault = "line " + std::to_string(number) + " of the record is not a sample: " + line;
      return record;
    }
    record.samples.push_back(std::move(sample));
  }
  record.read = true;
  return record;
}
