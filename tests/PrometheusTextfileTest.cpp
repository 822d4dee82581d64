// The textfile sink on a real file: written whole while a reader reads it in a loop, a failure
// said once and its end said too, the run's probes in it from the start, a probe that falls
// silent losing its reading without a new sample, the text made again while nothing happens, and
// the last text of a stopped run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/PrometheusTextfile.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file's bytes; empty when it cannot be opened.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Holds(const std::string& path, const std::string& part) {
  return Contents(path).find(part) != std::string::npos;
}

std::vector<SinkReport> ReportsWithin(PrometheusTextfile& sink, std::size_t count) {
  std::vector<SinkReport> reports;
  WaitFor([&] {
    for (SinkReport& report : sink.TakeReports()) {
      reports.push_back(std::move(report));
    }
    return reports.size() >= count;
  });
  return reports;
}

TEST(PrometheusTextfile, AReaderInALoopSeesOnlyWholeTexts) {
  TemporaryDirectory directory;
  const std::string path = directory.File("vintrel.prom");
  PrometheusTextfile sink(path, {1.0, {}}, {}, "t");
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = Contents(path);
      if (text.empty()) {
        continue;  // not written yet
      }
      if (text.starts_with("# HELP vintrel_temperature_celsius ") &&
          text.ends_with("\nvintrel_build_info{version=\"t\"} 1\n")) {
        ++whole;
      } else {
        ++partial;
      }
    }
  });
  const std::int64_t now = NowMilliseconds();
  for (int i = 0; i < 60; ++i) {
    for (int probe = 0; probe < 20; ++probe) {
      sink.Counted("/dev/ttyUSB0", "probe" + std::to_string(probe), CycleResult::kShown);
      sink.Take({now, "/dev/ttyUSB0", 95000.0 + i, 21.0, 3.0, "probe" + std::to_string(probe)});
    }
    // The next round once this one is in the file, so that each round is a write of its own.
    ASSERT_TRUE(WaitFor([&] {
      return Holds(path, "{probe=\"probe19\",device=\"/dev/ttyUSB0\",result=\"shown\"} " +
                             std::to_string(i + 1) + "\n");
    }));
  }
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);
  EXPECT_GT(whole, 0);
  EXPECT_TRUE(sink.TakeReports().empty());
}

TEST(PrometheusTextfile, SaysAFailureOnceAndAgainWhenItWrites) {
  TemporaryDirectory directory;
  const std::string folder = directory.File("not-yet");
  const std::string path = folder + "/vintrel.prom";
  PrometheusTextfile sink(path, {1.0, {}}, {}, "t");
  sink.Take({NowMilliseconds(), "sim", 95000.0, 21.0, 3.0});
  std::vector<SinkReport> reports = ReportsWithin(sink, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].failure);
  EXPECT_EQ(reports[0].text, "--prometheus-textfile: cannot write " + path +
                                 ": No such file or directory; trying again at the next sample");
  for (int i = 0; i < 3; ++i) {
    sink.Take({NowMilliseconds(), "sim", 95000.0, 21.0, 3.0});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // most often a write each
  }
  std::filesystem::create_directory(folder);
  sink.Take({NowMilliseconds(), "sim", 95000.0, 22.5, 3.0});
  reports = ReportsWithin(sink, 1);
  ASSERT_EQ(reports.size(), 1u) << "the failure is said once, however many writes fail";
  EXPECT_FALSE(reports[0].failure);
  EXPECT_EQ(reports[0].text, "--prometheus-textfile: " + path + " is written again");
  EXPECT_TRUE(Holds(path, "vintrel_temperature_celsius{probe=\"sim\",device=\"sim\"} 22.5000\n"));
}

TEST(PrometheusTextfile, EveryProbeOfTheRunIsInTheFileFromTheStart) {
  TemporaryDirectory directory;
  const std::string path = directory.File("vintrel.prom");
  PrometheusTextfile sink(path, {1.0, {}}, {{"cellar", "/dev/ttyUSB0"}, {"attic", "/dev/ttyUSB0"}},
                          "t");
  ASSERT_TRUE(WaitFor([&] { return Holds(path, "vintrel_build_info"); }));
  EXPECT_TRUE(Holds(path, "\nvintrel_probe_up{probe=\"cellar\",device=\"/dev/ttyUSB0\"} 0\n"));
  EXPECT_TRUE(Holds(path, "\nvintrel_probe_up{probe=\"attic\",device=\"/dev/ttyUSB0\"} 0\n"));
}

// At --every 0.05 a 95 ms charge and its rest make a 0.595 s cycle: the probe falls silent three
// of those after its sample, 1.785 s, not three of --every.
TEST(PrometheusTextfile, AProbeThatFallsSilentLosesItsReadingWithoutANewSample) {
  TemporaryDirectory directory;
  const std::string path = directory.File("vintrel.prom");
  PrometheusTextfile sink(path, {0.05, {}}, {}, "t");
  const std::int64_t now = NowMilliseconds();
  sink.Take({now - 1'500, "sim", 95000.0, 21.0, 3.0});
  const std::string reading = "vintrel_temperature_celsius{probe=\"sim\",device=\"sim\"} 21.0000";
  const std::string stamp = "vintrel_last_sample_timestamp_seconds{probe=\"sim\",device=\"sim\"} ";
  ASSERT_TRUE(WaitFor([&] { return Holds(path, stamp); }));
  ASSERT_TRUE(WaitFor([&] { return !Holds(path, reading) && Holds(path, stamp); }))
      << Contents(path);
  EXPECT_GE(NowMilliseconds() - now, 280) << "not before three real intervals";
  EXPECT_TRUE(Holds(path, "\nvintrel_probe_up{probe=\"sim\",device=\"sim\"} 0\n"))
      << Contents(path);
}

// Nothing happens (a probe that never answers), and the text is still made again, so that its
// age tells a reader that vintrel runs.
TEST(PrometheusTextfile, IsMadeAgainWhileNothingHappens) {
  TemporaryDirectory directory;
  const std::string path = directory.File("vintrel.prom");
  PrometheusTextfile sink(path, {1.0, {}}, {{"never", "sim"}}, "t", 50);
  const std::string stamp = "\nvintrel_exposition_timestamp_seconds ";
  ASSERT_TRUE(WaitFor([&] { return Holds(path, stamp); }));
  const std::string first = Contents(path);
  ASSERT_TRUE(WaitFor([&] { return Contents(path) != first && Holds(path, stamp); }))
      << "never made again:\n"
      << first;
}

TEST(PrometheusTextfile, StopLeavesTheReadingsOutAndKeepsTheTimesAndCounts) {
  TemporaryDirectory directory;
  const std::string path = directory.File("vintrel.prom");
  PrometheusTextfile sink(path, {60.0, {}}, {}, "t");
  sink.Counted("sim", "", CycleResult::kShown);
  sink.Take({NowMilliseconds(), "sim", 95000.0, 21.0, 3.0});
  sink.Stop();
  const std::string text = Contents(path);
  EXPECT_EQ(text.find("vintrel_temperature_celsius{"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvintrel_probe_up{probe=\"sim\",device=\"sim\"} 0\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("vintrel_last_sample_timestamp_seconds{probe=\"sim\",device=\"sim\"} "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("vintrel_cycles_total{probe=\"sim\",device=\"sim\",result=\"shown\"} 1\n"),
            std::string::npos)
      << text;
  sink.Stop();  // again: nothing
}

}  // namespace
