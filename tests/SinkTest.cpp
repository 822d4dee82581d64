// The sinks made of sinks, over sinks that note what they are given, and the record as a sink
// over a writer whose file the test fills up and on record files of either CSV layout.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sink/RecordSink.h"
#include "sink/SinkFanOut.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

// A sink that notes every call in a shared log, as "NAME:call", and hands out the reports the
// test gives it.
class NotingSink final : public SampleSink {
 public:
  NotingSink(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void Take(const RecordSample& sample) override {
    log_.push_back(name_ + ":take " + sample.device);
  }
  void Reopen() override { log_.push_back(name_ + ":reopen"); }
  void Stop() override { log_.push_back(name_ + ":stop"); }
  std::vector<SinkReport> TakeReports() override { return std::exchange(reports, {}); }
  std::uint64_t Undelivered() const override { return undelivered; }
  bool Gone() const override { return gone; }

  std::vector<SinkReport> reports;
  std::uint64_t undelivered = 0;
  bool gone = false;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

RecordSample SampleOf(const std::string& device) {
  return {1'700'000'000'000, device, 95'000.0, 21.0, 3.0};
}

std::vector<std::string> Texts(const std::vector<SinkReport>& reports) {
  std::vector<std::string> texts;
  for (const SinkReport& report : reports) {
    texts.push_back(report.text);
  }
  return texts;
}

TEST(SinkFanOut, HandsEveryCallToEachSinkInTheOrderTheyWereAdded) {
  std::vector<std::string> log;
  SinkFanOut fanOut;
  EXPECT_TRUE(fanOut.Empty());
  auto first = std::make_unique<NotingSink>("record", log);
  auto second = std::make_unique<NotingSink>("mqtt", log);
  first->reports = {{"cannot write", true}};
  second->reports = {{"connected", false}, {"lost", true}};
  first->undelivered = 2;
  second->undelivered = 3;
  NotingSink* secondSink = second.get();
  fanOut.Add(std::move(first));
  fanOut.Add(std::move(second));

  fanOut.Take(SampleOf("sim"));
  fanOut.Reopen();
  fanOut.Stop();
  EXPECT_EQ(log, (std::vector<std::string>{"record:take sim", "mqtt:take sim", "record:reopen",
                                           "mqtt:reopen", "record:stop", "mqtt:stop"}));
  EXPECT_EQ(Texts(fanOut.TakeReports()),
            (std::vector<std::string>{"cannot write", "connected", "lost"}));
  EXPECT_TRUE(fanOut.TakeReports().empty()) << "each report is handed out once";
  EXPECT_EQ(fanOut.Undelivered(), 5u);
  EXPECT_FALSE(fanOut.Gone());
  secondSink->gone = true;
  EXPECT_TRUE(fanOut.Gone()) << "one sink whose reader has gone is enough to end a run";
}

TEST(SinkPerDevice, MakesOneSinkForEachDeviceAtItsFirstSample) {
  std::vector<std::string> log;
  std::vector<std::string> made;
  SinkPerDevice perDevice([&](const std::string& device) {
    made.push_back(device);
    auto sink = std::make_unique<NotingSink>(device, log);
    sink->reports = {{"hello from " + device, false}};
    return sink;
  });
  perDevice.Take(SampleOf("/dev/ttyUSB1"));
  perDevice.Take(SampleOf("/dev/ttyUSB0"));
  perDevice.Take(SampleOf("/dev/ttyUSB1"));
  perDevice.Stop();
  EXPECT_EQ(made, (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB0"}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "/dev/ttyUSB1:take /dev/ttyUSB1", "/dev/ttyUSB0:take /dev/ttyUSB0",
                     "/dev/ttyUSB1:take /dev/ttyUSB1", "/dev/ttyUSB0:stop", "/dev/ttyUSB1:stop"}));
  EXPECT_EQ(Texts(perDevice.TakeReports()),
            (std::vector<std::string>{"hello from /dev/ttyUSB0", "hello from /dev/ttyUSB1"}));
}

// Across every sink it wraps and every call: the first failure alone, never a recovery.
TEST(OnlyFirstFailure, PassesTheFirstFailureAndNothingElseEver) {
  std::vector<std::string> log;
  auto inner = std::make_unique<NotingSink>("mqtt", log);
  NotingSink* sink = inner.get();
  OnlyFirstFailure filter(std::move(inner));
  sink->reports = {{"connected", false}};
  EXPECT_TRUE(filter.TakeReports().empty());
  sink->reports = {{"cannot connect", true}, {"refused", true}};
  EXPECT_EQ(Texts(filter.TakeReports()), (std::vector<std::string>{"cannot connect"}));
  sink->reports = {{"connected again", false}, {"lost", true}};
  EXPECT_TRUE(filter.TakeReports().empty());
  filter.Take(SampleOf("sim"));
  EXPECT_EQ(log, (std::vector<std::string>{"mqtt:take sim"}));
}

// The writer's messages become the sink's reports: a failure when writing stops, a recovery when
// it works again; at Stop, what was never written is said and counted.
TEST(RecordSink, ReportsTheWritersChangesAndCountsWhatWasNeverWritten) {
  bool full = false;
  std::vector<std::string> lines;
  std::unique_ptr<RecordSink> sink =
      RecordSink::Over(std::make_unique<RecordWriter>("readings.csv",
                                                      [&](const std::string& line) {
                                                        if (full) {
                                                          return ENOSPC;
                                                        }
                                                        lines.push_back(line);
                                                        return 0;
                                                      }),
                       RecordFormat::kJsonLines);
  sink->Take(SampleOf("sim"));
  EXPECT_TRUE(sink->TakeReports().empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].front(), '{') << "the sink's format";

  full = true;
  sink->Take(SampleOf("sim"));
  std::vector<SinkReport> reports = sink->TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].failure) << reports[0].text;
  full = false;
  sink->Take(SampleOf("sim"));
  reports = sink->TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].failure) << reports[0].text;
  EXPECT_EQ(lines.size(), 3u);

  full = true;
  sink->Take(SampleOf("sim"));
  static_cast<void>(sink->TakeReports());
  sink->Stop();
  sink->Stop();
  reports = sink->TakeReports();
  ASSERT_EQ(reports.size(), 1u) << "Stop says the unwritten readings once";
  EXPECT_TRUE(reports[0].failure);
  EXPECT_EQ(sink->Undelivered(), 1u);
  EXPECT_FALSE(sink->Gone());
}

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The record sink of a run of several named probes: a record written without the probe column
// is refused with what to do, and left as it was; a new file gets the probe header and every
// sample its probe. A run of one probe still appends to the old record in its layout.
TEST(RecordSink, OfNamedProbesRefusesARecordWithoutTheProbeColumn) {
  TemporaryDirectory directory;
  const std::string old = directory.Path() + "/old.csv";
  const std::string before =
      std::string(kCsvHeader) + "\n" + FormatSample(SampleOf("/dev/ttyS1"), RecordFormat::kCsv);
  std::ofstream(old) << before;
  const Result<std::unique_ptr<RecordSink>> refused =
      RecordSink::Open(old, RecordFormat::kCsv, RecordProbes::kNamed);
  ASSERT_FALSE(refused.Ok());
  EXPECT_NE(refused.Message().find(old + " is a record without a probe column"), std::string::npos)
      << refused.Message();
  EXPECT_NE(refused.Message().find("name a new file"), std::string::npos) << refused.Message();
  EXPECT_EQ(Read(old), before);

  Result<std::unique_ptr<RecordSink>> one = RecordSink::Open(old, RecordFormat::kCsv);
  ASSERT_TRUE(one.Ok()) << one.Message();
  (*one)->Take(SampleOf("/dev/ttyS1"));
  (*one)->Stop();
  EXPECT_EQ(Read(old), before + FormatSample(SampleOf("/dev/ttyS1"), RecordFormat::kCsv));

  const std::string fresh = directory.Path() + "/fresh.csv";
  Result<std::unique_ptr<RecordSink>> named =
      RecordSink::Open(fresh, RecordFormat::kCsv, RecordProbes::kNamed);
  ASSERT_TRUE(named.Ok()) << named.Message();
  RecordSample left = SampleOf("/dev/ttyS1");
  left.probe = "left";
  (*named)->Take(left);
  (*named)->Stop();
  EXPECT_TRUE((*named)->TakeReports().empty());
  EXPECT_EQ(Read(fresh), std::string(kCsvProbeHeader) + "\n" +
                             "2023-11-14T22:13:20.000Z,/dev/ttyS1,95000.00,21.0000,3.00,left\n");
}

}  // namespace
