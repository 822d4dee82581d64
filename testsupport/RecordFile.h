#pragma once
// A CSV record file read back through the product's own ParseCsvSample, for checks of what a run
// wrote: the header is either layout's, and every line after it must be a sample of that layout,
// or the reading fails naming the line (its number and its text).
#include <string>
#include <vector>

#include "record/RecordSample.h"

struct RecordFile {
  bool read = false;  // the header and every line after it were read as samples
  std::string fault;  // what was wrong, when !read
  CsvLayout layout = CsvLayout::kWithoutProbe;  // the header's
  std::vector<RecordSample> samples;
};

RecordFile ReadRecordFile(const std::string& path);
