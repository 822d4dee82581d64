#pragma once
// A text exposition read by Debian's promtool, for the tests of the metrics and of their server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport/ChildProcess.h"

// promtool parses the text (exit 1 on a parse error) and then lints it (exit 3): the charge times
// are in µs, as the record has them, which its lint would have in seconds. Every other finding
// fails the test.
inline void ExpectPromtoolReads(const std::string& text) {
  ChildOptions options;
  options.input = text;
  const ChildOutcome checked =
      RunChild("promtool", {"check", "metrics"}, options, std::chrono::milliseconds(20'000));
  ASSERT_TRUE(checked.started);
  ASSERT_TRUE(checked.ExitCode() == 0 || checked.ExitCode() == 3)
      << checked.ExitCode() << "\n"
      << checked.out << checked.err << "\nfor\n"
      << text;
  std::string findings = checked.out + checked.err;
  for (const std::string allowed :
       {"vintrel_charge_microseconds use base unit \"seconds\" instead of \"microseconds\"\n",
        "vintrel_uncertainty_microseconds use base unit \"seconds\" instead of "
        "\"microseconds\"\n"}) {
    if (const std::size_t at = findings.find(allowed); at != std::string::npos) {
      findings.erase(at, allowed.size());
    }
  }
  EXPECT_EQ(findings.find_first_not_of("\n"), std::string::npos) << findings;
}
