#pragma once
// A probe's name that holds what every output escapes in its own way (a letter beyond ASCII, a
// space, a comma, a quote, a backslash, an equals sign, < > &), and Python's json module as the
// reader that says what a JSON text holds, for the tests that read each output back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport/ChildProcess.h"

inline const std::string kNameToEscape =
    "Gew\xC3\xA4"
    "chshaus S\xC3\xBC"
    "d, \"Nord\" C:\\Temp x=1 <b>&amp;</b>";

// What the Python expression `path` (of `d`, the parsed JSON) gives for `json`, as UTF-8; a
// failure of the test when Python cannot parse it.
inline std::string JsonValueByPython(const std::string& json, const std::string& path) {
  ChildOptions options;
  options.input = json;
  const ChildOutcome run =
      RunChild("/usr/bin/python3",
               {"-c", "import json, sys\nd = json.load(sys.stdin)\nsys.stdout.buffer.write((" +
                          path + ").encode('utf-8'))"},
               options, std::chrono::milliseconds(20'000));
  EXPECT_EQ(run.ExitCode(), 0) << run.err << "\nfor\n" << json;
  return run.out;
}
