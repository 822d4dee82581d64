#include "testsupport/RecordFile.h"

#include <fstream>
#include <utility>

#include "record/RecordReader.h"

RecordFile ReadRecordFile(const std::string& path) {
  RecordFile record;
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line) || line != kCsvHeader) {
    record.fault = "the record " + path + " does not begin with the CSV header";
    return record;
  }
  while (std::getline(file, line)) {
    RecordSample sample;
    if (!ParseCsvSample(line, sample)) {
      record.fault = "a line of the record is not a sample: " + line;
      return record;
    }
    record.samples.push_back(std::move(sample));
  }
  record.read = true;
  return record;
}
