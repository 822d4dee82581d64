// `vintrel measure` as a user or a service manager runs it: the real binary with its streams on
// pipes, stopped by signals at each stage of a run and while its standard output blocks, its
// three formats read back by Python's own parsers (csv, json) and a strict parser of the InfluxDB
// line protocol, its output file rotated with SIGHUP, cut short by SIGKILL and full at the end,
// its bad command lines, its summary, a filter whose output the count counts, and the libraries
// that its options load.
//
// Every run is on a simulated probe, so the times are known: a steady probe at 100 °C charges in
// exp(2707/315) µs (about 5.4 ms) and one at 1000 °C in about 9 µs, each cycle then rests 500 ms;
// one at -200 °C charges for longer than any test, so its wait never ends by itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtl/Statistics.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kHeader[] = "time,device,charge_us,temperature_c,uncertainty_us";
constexpr char kPython[] = "/usr/bin/python3";

// The goal is an exit within 100 ms of a stop signal. The sanitizer build's program is slower
// (and runs its leak check on the way out), so it is given more.
#if defined(__SANITIZE_ADDRESS__)
constexpr milliseconds kStopLimit{250};
#else
constexpr milliseconds kStopLimit{100};
#endif

std::string Describe(int status) {
  return DescribeWaitStatus(status);
}

// A child process with its standard output and standard error on pipes and its standard input
// on /dev/null. Its time zone is set east of Greenwich, so a local time written as UTC shows.
// `inChild`, when given, runs in the child just before the exec (to change its limits or its
// streams).
class Child : public ChildProcess {
 public:
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const std::function<void()>& inChild = {})
      : ChildProcess(program, arguments, Options(inChild)) {
    if (!Started()) {
      ADD_FAILURE() << StartError();
    }
  }

  int Status() const { return WaitStatus(); }

  void Signal(int number) {
    ASSERT_TRUE(Started());
    ASSERT_TRUE(ChildProcess::Signal(number)) << std::strerror(errno);
  }

 private:
  static ChildOptions Options(const std::function<void()>& inChild) {
    ChildOptions options;
    options.setVariables = {"TZ=VNT-05:30"};
    if (inChild) {
      options.inChild = [inChild] {
        inChild();
        return true;
      };
    }
    return options;
  }
};

struct Outcome {
  int status = -1;  // a wait status; see Describe
  std::string out;
  std::string err;
};

// Runs a program that ends by itself, for up to `limit`.
Outcome RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
                 milliseconds limit = milliseconds(30'000)) {
  Child child(program, arguments);
  EXPECT_TRUE(child.AwaitExit(limit))
      << program << " did not end within " << limit.count() << " ms; its standard error:\n"
      << child.Err();
  return {child.Status(), child.Out(), child.Err()};
}

std::vector<std::string> Measure(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "measure");
  return arguments;
}

// The whole file; empty when there is none.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The fields of one CSV line by RFC 4180 (a quoted field may hold commas and doubled quotes);
// nothing when its quoting is broken.
std::optional<std::vector<std::string>> CsvFields(std::string_view line) {
  std::vector<std::string> fields(1);
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '"' && fields.back().empty()) {
      for (++i;; ++i) {
        if (i >= line.size()) {
          return std::nullopt;
        }
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
            continue;
          }
          break;
        }
        fields.back() += line[i];
      }
      ++i;
      if (i < line.size() && line[i] != ',') {
        return std::nullopt;
      }
      continue;
    }
    if (line[i] == ',') {
      fields.emplace_back();
    } else if (line[i] == '"') {
      return std::nullopt;
    } else {
      fields.back() += line[i];
    }
    ++i;
  }
  return fields;
}

// The lines of `text` that end in a line break, without it; a cut last line is left out.
std::vector<std::string> WholeLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// How many whole lines follow the first one (the header).
std::size_t SampleLineCount(const std::string& text) {
  const std::size_t lines = WholeLines(text).size();
  return lines == 0 ? 0 : lines - 1;
}

std::optional<double> Number(const std::string& text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A CSV record as the program writes it: the header, then whole samples of five fields each,
// with an ISO time in UTC and three numbers; `samples` gets the samples' fields.
testing::AssertionResult IsWholeCsvRecord(const std::string& text,
                                          std::vector<std::vector<std::string>>* samples) {
  if (!text.empty() && text.back() != '\n') {
    return testing::AssertionFailure() << "its last line is cut: " << text;
  }
  const std::vector<std::string> lines = WholeLines(text);
  if (lines.empty() || lines[0] != kHeader) {
    return testing::AssertionFailure() << "it does not begin with the header: " << text;
  }
  static const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::optional<std::vector<std::string>> fields = CsvFields(lines[i]);
    if (!fields || fields->size() != 5 || !std::regex_match((*fields)[0], time) ||
        !Number((*fields)[2]) || !Number((*fields)[3]) || !Number((*fields)[4])) {
      return testing::AssertionFailure() << "line " << i + 1 << " is no whole sample: " << lines[i];
    }
    if (samples != nullptr) {
      samples->push_back(*fields);
    }
  }
  return testing::AssertionSuccess();
}

// The rest of the line of `text` that begins with `prefix`, if there is one.
std::optional<std::string> LineAfter(const std::string& text, std::string_view prefix) {
  for (const std::string& line : WholeLines(text)) {
    if (line.starts_with(prefix)) {
      return line.substr(prefix.size());
    }
  }
  return std::nullopt;
}

// The number at the start of `text`.
double LeadingNumber(const std::optional<std::string>& text) {
  double value = std::nan("");
  if (text) {
    std::from_chars(text->data(), text->data() + text->size(), value);
  }
  return value;
}

// Times as the program writes them ("2026-12-16T08:24:14.636Z"), as milliseconds since the
// epoch; they are compared only with each other.
std::int64_t Milliseconds(const std::string& time) {
  std::tm calendar{};
  int millis = 0;
  std::sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &calendar.tm_year, &calendar.tm_mon,
              &calendar.tm_mday, &calendar.tm_hour, &calendar.tm_min, &calendar.tm_sec, &millis);
  calendar.tm_year -= 1900;
  calendar.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&calendar)) * 1000 + millis;
}

// ---- Stop signals ----

enum class Stage { kCalibrating, kWaitingForTheProbe, kResting };

struct StopRow {
  const char* name;
  int signal;
  Stage stage;
};
std::ostream& operator<<(std::ostream& os, const StopRow& row) {
  return os << row.name;
}

class AStopSignal : public testing::TestWithParam<StopRow> {};

// The signal comes 50 ms into the stage: during the second the clock calibrates, during the
// charge of a probe that does not answer, or during the 500 ms rest after the first sample.
// Both signals go to one handler, so the rest, the slowest stage to reach, has one row.
TEST_P(AStopSignal, EndsTheRunWithExitZeroWithinATenthOfASecondLeavingWholeLines) {
  const StopRow& row = GetParam();
  const TemporaryDirectory dir;
  const std::string output = dir.File("out.csv");
  const char* port = row.stage == Stage::kResting ? "sim:100,steady" : "sim:-200,steady";
  Child child(VINTREL_BINARY, Measure({"--port", port, "--output", output}));
  ASSERT_TRUE(child.Started());
  switch (row.stage) {
    case Stage::kCalibrating:
      ASSERT_TRUE(child.AwaitError("calibrating the clock", milliseconds(5'000))) << child.Err();
      break;
    case Stage::kWaitingForTheProbe:
      ASSERT_TRUE(child.AwaitError("; measuring ", milliseconds(5'000))) << child.Err();
      break;
    case Stage::kResting:
      ASSERT_TRUE(child.AwaitCondition([&] { return SampleLineCount(ReadFile(output)) >= 1; },
                                       milliseconds(20'000)))
          << child.Err();
      break;
  }
  std::this_thread::sleep_for(milliseconds(50));
  const Clock::time_point sent = Clock::now();
  child.Signal(row.signal);
  ASSERT_TRUE(child.AwaitExit(milliseconds(5'000))) << "still running 5 s after the signal";
  const auto took = std::chrono::duration<double, std::milli>(child.EndedAt() - sent).count();
  std::cout << "[          ] ended " << took << " ms after " << strsignal(row.signal) << "\n";

  EXPECT_EQ(Describe(child.Status()), "exited with 0") << child.Err();
  EXPECT_LT(took, static_cast<double>(kStopLimit.count()));
  EXPECT_EQ(child.Out(), "");
  const std::string written = ReadFile(output);
  if (row.stage == Stage::kCalibrating) {
    EXPECT_TRUE(written.empty() || written == std::string(kHeader) + "\n") << written;
    EXPECT_EQ(child.Err().find("; measuring "), std::string::npos) << child.Err();
  } else {
    std::vector<std::vector<std::string>> samples;
    EXPECT_TRUE(IsWholeCsvRecord(written, &samples));
    EXPECT_EQ(samples.size(), row.stage == Stage::kResting ? 1U : 0U) << written;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AStopSignal,
    testing::Values(StopRow{"TermWhileCalibrating", SIGTERM, Stage::kCalibrating},
                    StopRow{"IntWhileCalibrating", SIGINT, Stage::kCalibrating},
                    StopRow{"TermWhileWaitingForTheProbe", SIGTERM, Stage::kWaitingForTheProbe},
                    StopRow{"IntWhileWaitingForTheProbe", SIGINT, Stage::kWaitingForTheProbe},
                    StopRow{"TermWhileResting", SIGTERM, Stage::kResting}),
    [](const testing::TestParamInfo<StopRow>& row) { return std::string(row.param.name); });

struct BlockedRow {
  const char* name;
  const char* format;
  const char* awaited;  // what the standard error says before the write that blocks; or ""
  const char* said;     // what it says after the stop
};
std::ostream& operator<<(std::ostream& os, const BlockedRow& row) {
  return os << row.name;
}

class AStopWhileTheOutputBlocks : public testing::TestWithParam<BlockedRow> {};

// The standard output is a pipe whose reader stopped reading: the CSV header's write blocks
// before the calibration, the first JSON sample's write after it. A stop still ends the run,
// saying what was not written (exit 1). The goal is well under a second (measure_bench gives
// the figure); the bound here only tells an end from a hang.
TEST_P(AStopWhileTheOutputBlocks, EndsTheRunAndSaysWhatWasNotWritten) {
  const BlockedRow& row = GetParam();
  FullPipe pipe;
  Child child(VINTREL_BINARY, Measure({"--port", "sim:1000,steady", "--format", row.format}),
              [&pipe] { pipe.BecomeStandardOutput(); });
  ASSERT_TRUE(child.Started());
  pipe.CloseWriter();
  ASSERT_TRUE(child.AwaitError(row.awaited, milliseconds(5'000))) << child.Err();
  // The header is in the write by now; and so is the first sample, which comes within about
  // half a second of the calibration (its first cycle is measured again after the rest).
  std::this_thread::sleep_for(milliseconds(row.awaited[0] == '\0' ? 300 : 1'500));
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.AwaitExit(milliseconds(5'000)))
      << "still running 5 s after SIGTERM; standard error:\n"
      << child.Err();
  EXPECT_EQ(Describe(child.Status()), "exited with 1") << child.Err();
  EXPECT_NE(child.Err().find(row.said), std::string::npos) << child.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AStopWhileTheOutputBlocks,
    testing::Values(BlockedRow{"InTheHeader", "csv", "",
                               "vintrel measure: Cannot write to the standard output: "},
                    BlockedRow{"InTheFirstSample", "json", "; measuring ",
                               "vintrel measure: 1 readings were not written to the standard "
                               "output"}),
    [](const testing::TestParamInfo<BlockedRow>& row) { return std::string(row.param.name); });

// ---- The formats, read back ----// ---- The formats, read back ----

// Reads a run's standard output (argv[3]) in the format argv[1] and checks it holds exactly
// argv[4] samples of the steady probe argv[2] at argv[5] °C, each taken within the last minute;
// prints what is wrong and exits 1 otherwise.
constexpr char kReadBack[] = R"py(
import csv, datetime, io, json, math, re, sys, time

fmt, device, text, count, celsius = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
NAMES = ["time", "device", "charge_us", "temperature_c", "uncertainty_us"]
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
DECIMAL = re.compile(r"-?\d+(\.\d+)?")
INFLUX_FLOAT = re.compile(r"[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?")

def fail(message):
    sys.exit(f"{fmt}: {message}\n--- the output:\n{text}")

def number(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        fail(f"{what} is no finite number: {value!r}")
    return float(value)

def decimal(value, what):
    if not isinstance(value, str) or not DECIMAL.fullmatch(value):
        fail(f"{what} is no decimal number: {value!r}")
    return number(float(value), what)

def iso_time(value):
    if not isinstance(value, str) or not TIME.fullmatch(value):
        fail(f"the time {value!r} is not an ISO time in UTC to the millisecond")
    moment = datetime.datetime.strptime(value, "%Y-%m-%dT%H:%M:%S.%fZ")
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp()

def check(sample, seconds, dev, charge, temperature, uncertainty):
    if abs(seconds - time.time()) > 60:
        fail(f"sample {sample} was not taken within the last minute: {seconds}")
    if dev != device:
        fail(f"sample {sample} names the device {dev!r}, not {device!r}")
    if abs(temperature - celsius) > 0.5:
        fail(f"sample {sample} reads {temperature} °C, not {celsius} °C")
    if not charge > 0 or abs(2707 / math.log(charge) - 215 - temperature) > 0.001:
        fail(f"sample {sample}: {charge} us does not give {temperature} °C")
    if not uncertainty >= 0:
        fail(f"sample {sample} has the uncertainty {uncertainty}")
    return seconds

def read_csv():
    reader = csv.DictReader(io.StringIO(text, newline=""))
    if reader.fieldnames != NAMES:
        fail(f"the header is {reader.fieldnames}")
    times = []
    for row in reader:
        if None in row or None in row.values():
            fail(f"row {reader.line_num} does not have five fields: {row}")
        times.append(check(reader.line_num, iso_time(row["time"]), row["device"],
                           decimal(row["charge_us"], "charge_us"),
                           decimal(row["temperature_c"], "temperature_c"),
                           decimal(row["uncertainty_us"], "uncertainty_us")))
    return times

def read_json():
    times = []
    for n, line in enumerate(text.splitlines(), 1):
        pairs = json.loads(line, object_pairs_hook=lambda pairs: pairs)
        if not isinstance(pairs, list) or not all(isinstance(p, tuple) for p in pairs) \
                or sorted(key for key, _ in pairs) != sorted(NAMES):
            fail(f"line {n} is no object holding each of {NAMES} once: {line}")
        sample = dict(pairs)
        times.append(check(n, iso_time(sample["time"]), sample["device"],
                           number(sample["charge_us"], "charge_us"),
                           number(sample["temperature_c"], "temperature_c"),
                           number(sample["uncertainty_us"], "uncertainty_us")))
    return times

# InfluxDB's line protocol: measurement[,tag=value...] field=value[,field=value...] timestamp.
# A measurement escapes ',' and ' '; tag keys, tag values and field keys escape ',', '=' and ' ';
# an unescaped one of those where it cannot end the token is an error. Every field is a float.
def token(line, i, stops, escaped):
    out = []
    while i < len(line) and line[i] not in stops:
        if line[i] == "\\" and i + 1 < len(line) and line[i + 1] in escaped:
            out.append(line[i + 1])
            i += 2
            continue
        if line[i] in escaped:
            fail(f"an unescaped {line[i]!r} at {i}: {line!r}")
        out.append(line[i])
        i += 1
    if not out:
        fail(f"an empty name or value at {i}: {line!r}")
    return "".join(out), i

def expect(line, i, char):
    if i >= len(line) or line[i] != char:
        fail(f"{char!r} expected at {i}: {line!r}")
    return i + 1

def influx_line(line):
    measurement, i = token(line, 0, ", ", ", ")
    tags = {}
    while i < len(line) and line[i] == ",":
        key, i = token(line, i + 1, "=", ",= ")
        value, i = token(line, expect(line, i, "="), ", ", ",= ")
        if key in tags:
            fail(f"the tag {key} twice: {line!r}")
        tags[key] = value
    i = expect(line, i, " ")
    fields = {}
    while True:
        key, i = token(line, i, "=", ",= ")
        match = INFLUX_FLOAT.match(line, expect(line, i, "="))
        if not match:
            fail(f"the field {key} is no float: {line!r}")
        if key in fields:
            fail(f"the field {key} twice: {line!r}")
        fields[key] = float(match.group())
        i = match.end()
        if i < len(line) and line[i] == ",":
            i += 1
            continue
        break
    i = expect(line, i, " ")
    if not re.fullmatch(r"-?\d+", line[i:]):
        fail(f"the timestamp {line[i:]!r} is no integer: {line!r}")
    return measurement, tags, fields, int(line[i:])

def read_influx():
    times = []
    for n, line in enumerate(text.splitlines(), 1):
        measurement, tags, fields, ns = influx_line(line)
        if measurement != "vintrel":
            fail(f"line {n} is of the measurement {measurement!r}")
        if sorted(fields) != ["charge_us", "temperature_c", "uncertainty_us"]:
            fail(f"line {n} has the fields {sorted(fields)}")
        if sorted(tags) != ["device"]:
            fail(f"line {n} has the tags {sorted(tags)}")
        times.append(check(n, ns / 1e9, tags["device"], fields["charge_us"],
                           fields["temperature_c"], fields["uncertainty_us"]))
    return times

if not text.endswith("\n"):
    fail("the last line is cut")
times = {"csv": read_csv, "json": read_json, "influx": read_influx}[fmt]()
if len(times) != count:
    fail(f"{len(times)} samples, not {count}")
if times != sorted(times) or len(set(times)) != len(times):
    fail(f"the times do not rise: {times}")
)py";

struct FormatRow {
  const char* format;
};
std::ostream& operator<<(std::ostream& os, const FormatRow& row) {
  return os << row.format;
}

class EachFormat : public testing::TestWithParam<FormatRow> {};

TEST_P(EachFormat, WritesExactlyTheCountedSamplesThatItsParserReadsBack) {
  const char* device = "sim:100,steady";
  const Outcome run = RunToEnd(VINTREL_BINARY, Measure({"--port", device, "--count", "3", "--every",
                                                        "0.1", "--format", GetParam().format}));
  ASSERT_EQ(Describe(run.status), "exited with 0") << run.err;
  const Outcome read =
      RunToEnd(kPython, {"-c", kReadBack, GetParam().format, device, run.out, "3", "100"});
  EXPECT_EQ(Describe(read.status), "exited with 0") << read.err << read.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, EachFormat,
                         testing::Values(FormatRow{"csv"}, FormatRow{"json"}, FormatRow{"influx"}),
                         [](const testing::TestParamInfo<FormatRow>& row) {
                           return std::string(row.param.format);
                         });

// A coefficient that puts the temperature beyond any record's reach writes nothing in any format,
// not even a sample that --count would end on: the run says it once on the standard error and
// goes on measuring until it is stopped.
TEST_P(EachFormat, WritesNoSampleOfATemperatureBeyondTheRecordAndSaysItOnce) {
  Child child(VINTREL_BINARY, Measure({"--a", "1e70", "--port", "sim:21,steady", "--count", "2",
                                       "--format", GetParam().format}));
  ASSERT_TRUE(child.AwaitError("gives no temperature with these A and B", milliseconds(20'000)))
      << child.Err() << child.Out();
  child.Signal(SIGINT);
  ASSERT_TRUE(child.AwaitExit(milliseconds(5'000))) << child.Err();
  EXPECT_EQ(Describe(child.Status()), "exited with 0") << child.Err();
  const std::string header =
      GetParam().format == std::string("csv") ? std::string(kHeader) + "\n" : std::string();
  EXPECT_EQ(child.Out(), header);
  const std::regex said(
      "vintrel measure: the charge time [0-9]+\\.[0-9]{2} us gives no temperature with these A "
      "and B: the result lies beyond ±1000000 °C\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(child.Err().begin(), child.Err().end(), said),
                          std::sregex_iterator()),
            1)
      << child.Err();
}

// A count is of the lines written: the filter makes one of every three measured samples, and the
// summary is of all six measured.
TEST(AFilter, WritesTheCountOfFilteredLinesAndSummarizesEveryMeasuredSample) {
  const Outcome run =
      RunToEnd(VINTREL_BINARY, Measure({"--port", "sim:100,steady", "--filter", "mean:3", "--count",
                                        "2", "--every", "0.1", "--summary"}));
  ASSERT_EQ(Describe(run.status), "exited with 0") << run.err;
  std::vector<std::vector<std::string>> samples;
  ASSERT_TRUE(IsWholeCsvRecord(run.out, &samples)) << run.out;
  ASSERT_EQ(samples.size(), 2U) << run.out;
  const double charge = std::exp(2707.0 / 315.0);
  for (const std::vector<std::string>& sample : samples) {
    EXPECT_NEAR(*Number(sample[2]), charge, charge * 0.005) << run.out;
    EXPECT_NEAR(*Number(sample[3]), 100.0, 0.5) << run.out;
  }
  EXPECT_TRUE(LineAfter(run.err, "summary: 6 samples")) << run.err;
}

// ---- The output file ----

// Rotation as logrotate does it: rename the file, then SIGHUP. The samples before the signal
// stay in the renamed file and the ones after go to a new file with its own header; the two
// together hold each sample of the run's summary once.
TEST(TheOutputFile, StartsAfreshOnSighupAfterARenameWithoutLosingOrRepeatingASample) {
  const TemporaryDirectory dir;
  const std::string output = dir.File("out.csv");
  const std::string rotated = dir.File("out.csv.1");
  Child child(VINTREL_BINARY, Measure({"--port", "sim:100,steady", "--every", "0.1", "--output",
                                       output, "--summary"}));
  ASSERT_TRUE(child.AwaitCondition([&] { return SampleLineCount(ReadFile(output)) >= 1; },
                                   milliseconds(20'000)))
      << child.Err();
  ASSERT_EQ(std::rename(output.c_str(), rotated.c_str()), 0) << std::strerror(errno);
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.AwaitCondition([&] { return SampleLineCount(ReadFile(output)) >= 1; },
                                   milliseconds(20'000)))
      << "no sample in a new " << output << "; standard error:\n"
      << child.Err();
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.AwaitExit(milliseconds(3'000)));
  EXPECT_EQ(Describe(child.Status()), "exited with 0") << child.Err();

  std::vector<std::vector<std::string>> before;
  std::vector<std::vector<std::string>> after;
  ASSERT_TRUE(IsWholeCsvRecord(ReadFile(rotated), &before));
  ASSERT_TRUE(IsWholeCsvRecord(ReadFile(output), &after));
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_LT(Milliseconds(before.back()[0]), Milliseconds(after.front()[0]))
      << "a sample is in both files, or they are out of order";
  EXPECT_EQ(static_cast<double>(before.size() + after.size()),
            LeadingNumber(LineAfter(child.Err(), "summary: ")))
      << "the files do not hold the run's samples once each; standard error:\n"
      << child.Err();
}

// A kill leaves no time to finish a line, so every line must have gone out whole.
TEST(TheOutputFile, HoldsOnlyWholeLinesAfterSigkillMidRun) {
  const TemporaryDirectory dir;
  const std::string output = dir.File("out.csv");
  Child child(VINTREL_BINARY,
              Measure({"--port", "sim:1000,steady", "--every", "0.1", "--output", output}));
  ASSERT_TRUE(child.AwaitCondition([&] { return SampleLineCount(ReadFile(output)) >= 3; },
                                   milliseconds(20'000)))
      << child.Err();
  child.Signal(SIGKILL);
  ASSERT_TRUE(child.AwaitExit(milliseconds(3'000)));
  EXPECT_EQ(Describe(child.Status()), "killed by signal 9 (Killed)");
  std::vector<std::vector<std::string>> samples;
  EXPECT_TRUE(IsWholeCsvRecord(ReadFile(output), &samples));
  EXPECT_GE(samples.size(), 3U);
}

struct FullRow {
  const char* name;
  const char* format;
  bool toFile;  // --output FILE under a size limit; else the standard output on /dev/full
  std::size_t written;
};
std::ostream& operator<<(std::ostream& os, const FullRow& row) {
  return os << row.name;
}

class AnOutputFullAtTheEnd : public testing::TestWithParam<FullRow> {};

// Writes that still fail when the count is reached: the run says how many readings were never
// written, and exits 1. The file's limit takes the header and two samples (of about 62 bytes).
TEST_P(AnOutputFullAtTheEnd, SaysHowManyReadingsWereNotWrittenAndExitsOne) {
  const FullRow& row = GetParam();
  const TemporaryDirectory dir;
  const std::string output = dir.File("out.csv");
  std::vector<std::string> arguments = Measure(
      {"--port", "sim:1000,steady", "--count", "4", "--every", "0.1", "--format", row.format});
  if (row.toFile) {
    arguments.insert(arguments.end(), {"--output", output});
  }
  const bool toFile = row.toFile;
  Child child(VINTREL_BINARY, arguments, [toFile] {
    signal(SIGXFSZ, SIG_IGN);
    if (toFile) {
      const rlimit limit{200, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &limit);
    } else {
      const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      dup2(full, STDOUT_FILENO);
    }
  });
  ASSERT_TRUE(child.AwaitExit(milliseconds(30'000))) << child.Err();
  EXPECT_EQ(Describe(child.Status()), "exited with 1") << child.Err();
  const std::string name = row.toFile ? output : "the standard output";
  EXPECT_NE(child.Err().find("vintrel measure: " + std::to_string(4 - row.written) +
                             " readings were not written to " + name + ": "),
            std::string::npos)
      << child.Err();
  if (row.toFile) {
    std::vector<std::vector<std::string>> samples;
    EXPECT_TRUE(IsWholeCsvRecord(ReadFile(output), &samples));
    EXPECT_EQ(samples.size(), row.written);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AnOutputFullAtTheEnd,
    testing::Values(FullRow{"AFileAtItsSizeLimit", "csv", true, 2},
                    FullRow{"TheStandardOutputOnAFullDevice", "json", false, 0}),
    [](const testing::TestParamInfo<FullRow>& row) { return std::string(row.param.name); });

// ---- Lines and ports that cannot be used ----

struct BadLineRow {
  const char* name;
  std::vector<std::string> arguments;
  const char* named;  // what the message must name
};
std::ostream& operator<<(std::ostream& os, const BadLineRow& row) {
  return os << row.name;
}

class ABadLine : public testing::TestWithParam<BadLineRow> {};

// Each line also names an output file, which must not be made.
TEST_P(ABadLine, ExitsTwoNamingTheFaultOnStandardErrorAndWritesNothing) {
  const TemporaryDirectory dir;
  const std::string output = dir.File("out.csv");
  std::vector<std::string> arguments = GetParam().arguments;
  arguments.insert(arguments.end(), {"--output", output});
  const Outcome run = RunToEnd(VINTREL_BINARY, arguments, milliseconds(5'000));
  EXPECT_EQ(Describe(run.status), "exited with 2") << run.err;
  EXPECT_TRUE(run.err.starts_with("vintrel: ")) << run.err;
  EXPECT_NE(run.err.find(GetParam().named), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ABadLine,
    testing::Values(
        BadLineRow{"NoPort", {"measure"}, "--port"},
        BadLineRow{"SimulatedProbeWithoutANumber", Measure({"--port", "sim:warm"}), "sim:warm"},
        BadLineRow{"DecimalComma", Measure({"--port", "sim", "--a", "2,5"}), "2,5"},
        BadLineRow{"ZeroInterval", Measure({"--port", "sim", "--every", "0"}), "--every"},
        BadLineRow{"CountNotANumber", Measure({"--port", "sim", "--count", "x"}), "--count"},
        BadLineRow{"UnknownFormat", Measure({"--port", "sim", "--format", "xml"}), "xml"},
        BadLineRow{"UnknownOption", Measure({"--port", "sim", "--bogus"}), "--bogus"},
        BadLineRow{"UnknownFilter", Measure({"--port", "sim", "--filter", "lowpass:3"}),
                   "--filter: 'lowpass:3' is not a filter"}),
    [](const testing::TestParamInfo<BadLineRow>& row) { return std::string(row.param.name); });

TEST(APortThatCannotBeOpened, ExitsOneNamingItWithoutMakingTheOutputFile) {
  const TemporaryDirectory dir;
  const std::string output = dir.File("out.csv");
  const Outcome run =
      RunToEnd(VINTREL_BINARY, Measure({"--port", "/nonexistent/tty", "--output", output}),
               milliseconds(5'000));
  EXPECT_EQ(Describe(run.status), "exited with 1") << run.err;
  EXPECT_NE(run.err.find("/nonexistent/tty"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(output));
}

// A device text is the user's, and may hold what a terminal acts on: the message that names it
// reaches the standard error with its control characters escaped.
TEST(APortThatCannotBeOpened, IsNamedWithoutTheControlCharactersOfItsText) {
  const Outcome run = RunToEnd(VINTREL_BINARY, Measure({"--port", "/nonexistent/\x1b[31mRED\x07"}),
                               milliseconds(5'000));
  EXPECT_EQ(Describe(run.status), "exited with 1") << run.err;
  EXPECT_NE(run.err.find("/nonexistent/\\x1B[31mRED\\x07"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find_first_of("\x1b\x07"), std::string::npos) << run.err;
}

// A probe of a probes file unplugged for good (the simulator's unplug=) is said once after four of
// its charges, its neighbour goes on a reading an interval, and a count that only it lacks ends
// the run by itself with exit 1, naming it.
TEST(ProbesOfAFile, ACountThatOnlyASilentProbeLacksEndsWithOneNamingIt) {
  const TemporaryDirectory dir;
  // Unplugged 2 s after the open: after the calibration's second and its first answers.
  const std::string device = "sim:cts=60,dsr=40,steady,unplug=dsr:2";
  const std::string conf = dir.File("probes.conf");
  std::ofstream(conf) << "[hot]\ninput = cts\ndevice = " << device
                      << "\n[warm]\ninput = dsr\ndevice = " << device << "\n";
  const std::string output = dir.File("out.csv");
  const Outcome run =
      RunToEnd(VINTREL_BINARY,
               Measure({"--probes", conf, "--count", "5", "--every", "0.25", "--output", output}),
               milliseconds(20'000));
  EXPECT_EQ(Describe(run.status), "exited with 1") << run.err;
  const std::string warm = "warm (DSR of " + device + ")";
  EXPECT_NE(run.err.find("vintrel measure: " + warm + " has not come on for 0.16 s since DTR rose"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("vintrel measure: --count 5 cannot be reached on " + device + ": " + warm +
                         " ("),
            std::string::npos)
      << run.err;
  const std::string record = ReadFile(output);
  std::size_t hot = 0;
  for (std::size_t at = 0; (at = record.find(",hot\n", at)) != std::string::npos; ++at) {
    ++hot;
  }
  EXPECT_EQ(hot, 5u) << record;
}

// A device of a probes file that is not there is to be named in the file.
TEST(ProbesOfAFile, ADeviceThatIsNotThereIsToBeNamedInTheFile) {
  const TemporaryDirectory dir;
  const std::string conf = dir.File("probes.conf");
  std::ofstream(conf) << "[p]\ndevice = /nonexistent/ttyUSB9\n";
  const Outcome run =
      RunToEnd(VINTREL_BINARY, Measure({"--probes", conf, "--count", "1"}), milliseconds(5'000));
  EXPECT_EQ(Describe(run.status), "exited with 1") << run.err;
  EXPECT_NE(run.err.find("Name the device with device = DEVICE in " + conf), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("--probes DEVICE"), std::string::npos) << run.err;
}

// ---- The summary ----

TEST(TheSummary, GivesTheMediansOfTheSamplesAndTheMedianChargeAsTheCalibrationPoint) {
  const Outcome run = RunToEnd(VINTREL_BINARY, Measure({"--port", "sim:100,steady", "--count", "3",
                                                        "--every", "0.1", "--summary"}));
  ASSERT_EQ(Describe(run.status), "exited with 0") << run.err;
  std::vector<std::vector<std::string>> samples;
  ASSERT_TRUE(IsWholeCsvRecord(run.out, &samples));
  ASSERT_EQ(samples.size(), 3U) << run.out;
  std::vector<double> charges;
  std::vector<double> temperatures;
  for (const std::vector<std::string>& sample : samples) {
    charges.push_back(*Number(sample[2]));
    temperatures.push_back(*Number(sample[3]));
  }

  EXPECT_TRUE(LineAfter(run.err, "summary: 3 samples")) << run.err;
  EXPECT_NEAR(LeadingNumber(LineAfter(run.err, "charge time: median ")), Median(charges), 0.01)
      << run.err;
  EXPECT_NEAR(LeadingNumber(LineAfter(run.err, "temperature: median ")), Median(temperatures),
              0.0001)
      << run.err;
  const double reference = LeadingNumber(LineAfter(run.err, "for vintrel fit: REFERENCE:"));
  EXPECT_NEAR(reference, Median(charges), 0.01) << run.err;
  const double charge = std::exp(2707.0 / 315.0);
  EXPECT_NEAR(reference, charge, charge * 0.005) << run.err;
}

// ---- The libraries a run maps ----

// The network outputs' libraries are loaded for their option alone, so that a plain run stays
// small: libcurl for --influx, the HTTP server's module for --http (which links no library of
// its own: no run maps cpp-httplib). A service manager's notifications need no library
// (platform/ServiceManager.h sends them itself), so libsystemd is never mapped, not even under a
// manager. Each run is looked at once it has measured, when it has loaded what it will load; a
// server that is not there is retried and the run goes on.
TEST(TheLibrariesOfARun, AreTheOnesOfItsOptions) {
  TemporaryDirectory directory;
  const std::string influx =
      "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/write?db=x";
  const std::string http = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::vector<std::string> libraries = {"/libcurl.so", "/vintrel-http.so",
                                              "/libcpp-httplib.so", "/libsystemd.so"};
  struct Row {
    const char* name;
    std::vector<std::string> more;
    std::vector<std::string> variables;
    std::set<std::string> mapped;
  };
  const Row rows[] = {
      {"plain", {}, {}, {}},
      {"influx", {"--influx", influx}, {}, {"/libcurl.so"}},
      {"http", {"--http", http}, {}, {"/vintrel-http.so"}},
      {"service", {}, {"NOTIFY_SOCKET=" + directory.File("notify"), "WATCHDOG_USEC=400000"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = {"measure", "--port", "sim:21,steady", "--count", "100",
                                          "--every", "0.2"};
    arguments.insert(arguments.end(), row.more.begin(), row.more.end());
    ChildOptions options;
    options.err = ChildOptions::Stream::kDiscard;
    options.unsetVariables = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    options.setVariables = row.variables;
    ChildProcess measure(VINTREL_BINARY, arguments, options);
    ASSERT_TRUE(measure.AwaitOutput("\"sim:21,steady\",", std::chrono::seconds(30)))
        << measure.Out();
    std::ifstream mapsFile("/proc/" + std::to_string(measure.Pid()) + "/maps");
    ASSERT_TRUE(mapsFile);
    const std::string maps((std::istreambuf_iterator<char>(mapsFile)),
                           std::istreambuf_iterator<char>());
    ASSERT_NE(maps.find("/vintrel"), std::string::npos) << maps;
    for (const std::string& library : libraries) {
      EXPECT_EQ(maps.find(library) != std::string::npos, row.mapped.count(library) == 1)
          << library << " in\n"
          << maps;
    }
  }
}

}  // namespace
