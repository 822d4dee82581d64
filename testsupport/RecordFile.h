#pragma once
// A CSV record file read back through the product's own ParseCsvSample, for checks of what a run
// wrote: every line after the header must be a sample, or the reading fails naming the line.
#include <string>
#include <vector>

#include "record/RecordSample.h"

struct RecordFile {
  bool read = false;  // the header and every line after it were read as samples
  std::string fault;  // what was wrong, when !read
  std::vector<RecordSample> samples;
};

RecordFile ReadRecordFile(const std::string& path);
