#pragma once
// A text exposition read by Debian's promtool, for the tests of the metrics and of their server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport/ChildProcess.h"

// promtool parses the text (exit 1 on a parse error) and then lints it (exit 3: a family not in
// its base unit, a counter without _total ...). Both fail the test, as does any other finding.
inline void ExpectPromtoolReads(const std::string& text) {
  ChildOptions options;
  options.input = text;
  const ChildOutcome checked =
      RunChild("promtool", {"check", "metrics"}, options, std::chrono::milliseconds(20'000));
  ASSERT_TRUE(checked.started);
  EXPECT_EQ(checked.ExitCode(), 0) << checked.out << checked.err << "\nfor\n" << text;
  const std::string findings = checked.out + checked.err;
  EXPECT_EQ(findings.find_first_not_of("\n"), std::string::npos) << findings;
}
