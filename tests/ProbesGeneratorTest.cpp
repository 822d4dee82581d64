// The generator of vintrel-measure.service's devices (packaging/vintrel-probes-generator.in), run
// as systemd runs it, against the built vintrel and a probes file of each row: the drop-in it
// writes allows exactly the devices that the file names, each escaped so that systemd reads its
// path back as written, and nothing for a device that cannot be allowed, a bad file or none.
// Where systemd-analyze is there, the unit with its drop-in passes systemd-analyze verify.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

const char kDropIn[] = "/vintrel-measure.service.d/50-devices.conf";

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The generator, with `conf` as its probes file and `vintrel` as the program, writing into
// `folder`; its messages come on the standard error, as when run by hand.
ChildOutcome RunGenerator(const std::string& conf, const std::string& folder,
                          const std::string& vintrel = VINTREL_BINARY) {
  ChildOptions options;
  options.unsetVariables = {"SYSTEMD_SCOPE"};
  options.setVariables = {"VINTREL_PROBES_CONF=" + conf, "VINTREL_PROBES_BINARY=" + vintrel};
  ChildOutcome run = RunChild("/bin/sh", {VINTREL_PROBES_GENERATOR, folder}, options);
  EXPECT_TRUE(run.ended) << run.err;
  EXPECT_EQ(run.ExitCode(), 0) << run.err;
  EXPECT_EQ(run.out, "");
  return run;
}

// The DeviceAllow= lines of a drop-in, in order, after checking that it says nothing else than
// its comments, its source and DevicePolicy=closed.
std::vector<std::string> AllowedDevices(const std::string& dropIn, const std::string& conf) {
  std::vector<std::string> allowed;
  std::istringstream lines(dropIn);
  bool closed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("DeviceAllow=")) {
      allowed.push_back(line);
    } else if (line == "DevicePolicy=closed") {
      closed = true;
    } else if (!line.empty() && !line.starts_with("#") && line != "[Unit]" && line != "[Service]" &&
               line != "SourcePath=" + conf) {
      ADD_FAILURE() << "the drop-in says '" << line << "':\n" << dropIn;
    }
  }
  EXPECT_TRUE(closed) << dropIn;
  return allowed;
}

struct GeneratorRow {
  const char* name;
  const char* text;  // the probes file; null: there is none
  bool dropIn;       // whether it is written
  std::vector<std::string> allowed;
  std::vector<std::string> said;  // each found on the standard error; none: it stays empty
};
std::ostream& operator<<(std::ostream& os, const GeneratorRow& row) {
  return os << row.name;
}

class Generator : public testing::TestWithParam<GeneratorRow> {};

TEST_P(Generator, AllowsEveryDeviceOfTheProbesFileThatCanBeAllowedAndNoOther) {
  const GeneratorRow& row = GetParam();
  TemporaryDirectory directory;
  const std::string conf = directory.File("probes.conf");
  const std::string folder = directory.File("generator");
  if (row.text) {
    std::ofstream(conf, std::ios::binary) << row.text;
  }
  const ChildOutcome run = RunGenerator(conf, folder);
  for (const std::string& text : row.said) {
    EXPECT_NE(run.err.find(text), std::string::npos) << "not said: " << text << "\n" << run.err;
  }
  if (row.said.empty()) {
    EXPECT_EQ(run.err, "");
  }
  const std::string dropIn = ReadAll(folder + kDropIn);
  if (!row.dropIn) {
    EXPECT_EQ(dropIn, "");
    return;
  }
  ASSERT_NE(dropIn, "") << "no drop-in";
  EXPECT_EQ(AllowedDevices(dropIn, conf), row.allowed) << dropIn;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Generator,
    testing::Values(
        GeneratorRow{"TwoInputsOfOneAdapterAndAnotherAdapter",
                     "[greenhouse]\n"
                     "device = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\n"
                     "input = cts\n"
                     "[cellar]\ndevice = /dev/ttyUSB1\n"
                     "[shed]\n"
                     "device = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\n"
                     "input = dsr\n",
                     true,
                     {"DeviceAllow=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 rw",
                      "DeviceAllow=/dev/ttyUSB1 rw"},
                     {}},
        // %n would be the unit's name.
        GeneratorRow{"APercentIsDoubled",
                     "[p]\ndevice = /dev/serial/by-id/usb-50%n_off-if00-port0\n",
                     true,
                     {"DeviceAllow=/dev/serial/by-id/usb-50%%n_off-if00-port0 rw"},
                     {}},
        GeneratorRow{"BackslashesAndQuotesAreEscaped",
                     "[p]\ndevice = /dev/serial/by-id/usb-a\\x20b\"c'd-if00\n",
                     true,
                     {"DeviceAllow=/dev/serial/by-id/usb-a\\\\x20b\\\"c\\'d-if00 rw"},
                     {}},
        GeneratorRow{"ASpaceIsRefused",
                     "[a]\ndevice = /dev/serial/by-id/usb-a b\n[b]\ndevice = /dev/ttyUSB0\n",
                     true,
                     {"DeviceAllow=/dev/ttyUSB0 rw"},
                     {"the device '/dev/serial/by-id/usb-a b' holds a blank, a control character "
                      "or a byte outside ASCII; no DeviceAllow= for it"}},
        GeneratorRow{"AByteOutsideAsciiIsRefused",
                     "[p]\ndevice = /dev/serial/by-id/usb-Caf\xc3\xa9\n",
                     true,
                     {},
                     {"the device '/dev/serial/by-id/usb-Caf\xc3\xa9' holds a blank"}},
        GeneratorRow{"ARelativePathIsRefused",
                     "[p]\ndevice = ttyUSB0\n",
                     true,
                     {},
                     {"the device 'ttyUSB0' is not a path under /dev/"}},
        GeneratorRow{"APathOutsideDevIsRefused",
                     "[p]\ndevice = /home/user/ttyUSB0\n",
                     true,
                     {},
                     {"the device '/home/user/ttyUSB0' is not a path under /dev/"}},
        GeneratorRow{"APathThatClimbsOutOfDevIsRefused",
                     "[p]\ndevice = /dev/../home/user/ttyUSB0\n",
                     true,
                     {},
                     {"the device '/dev/../home/user/ttyUSB0' has a . or .. in its path"}},
        GeneratorRow{"ASimulatedProbeNeedsNoDevice",
                     "[a]\ndevice = sim:21\n[b]\ndevice = /dev/ttyUSB0\n",
                     true,
                     {"DeviceAllow=/dev/ttyUSB0 rw"},
                     {"the device 'sim:21' is a simulated probe, which needs no device"}},
        // vintrel probes refuses the file, so the generator never sees the tab.
        GeneratorRow{"AControlCharacterRefusesTheFile",
                     "[a]\ndevice = /dev/ttyUSB0\ninput = cts\n"
                     "[b]\ndevice = /dev/tty\tUSB0\ninput = dsr\n",
                     true,
                     {},
                     {"probes.conf:5: the device of [b], '/dev/tty\\x09USB0', holds a control "
                      "character or a byte that is not UTF-8",
                      "the service may open no device"}},
        GeneratorRow{
            "ABadFileAllowsNothing",
            "[p]\nport = /dev/ttyUSB0\n",
            true,
            {},
            {"probes.conf:2: unknown key 'port' in [p]", "the service may open no device"}},
        GeneratorRow{"AFileWithoutProbesAllowsNothing",
                     "# the probes, later\n",
                     true,
                     {},
                     {"probes.conf: names no probe"}},
        GeneratorRow{"NoFileWritesNoDropIn", nullptr, false, {}, {}}),
    [](const testing::TestParamInfo<GeneratorRow>& row) { return std::string(row.param.name); });

TEST(TheGenerator, AllowsNothingWhenVintrelCannotBeRun) {
  TemporaryDirectory directory;
  const std::string conf = directory.File("probes.conf");
  std::ofstream(conf) << "[p]\ndevice = /dev/ttyUSB0\n";
  const std::string folder = directory.File("generator");
  const ChildOutcome run = RunGenerator(conf, folder, directory.File("no-vintrel"));
  EXPECT_NE(run.err.find("cannot run " + directory.File("no-vintrel") + " probes"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(AllowedDevices(ReadAll(folder + kDropIn), conf), std::vector<std::string>{});
}

// systemd-analyze verify reads the unit with the drop-in beside it, as systemd would load them:
// the escaped devices give no warning. The control, a device written into a drop-in unescaped,
// shows that the drop-in is read.
TEST(TheGenerator, WritesADropInThatSystemdReadsWithoutAWarning) {
  if (RunChild("/bin/sh", {"-c", "command -v systemd-analyze"}).ExitCode() != 0) {
    GTEST_SKIP() << "no systemd-analyze here";
  }
  TemporaryDirectory directory;
  const std::string conf = directory.File("probes.conf");
  std::ofstream(conf) << "[a]\ndevice = /dev/serial/by-id/usb-50%n_a\\x20b\"c'd-if00\ninput = cts\n"
                         "[b]\ndevice = /dev/ttyUSB1\ninput = dsr\n";
  std::string unit = ReadAll(VINTREL_PROBES_UNIT);
  const std::string placeholder = "@VINTREL_BINARY@";
  ASSERT_NE(unit.find(placeholder), std::string::npos);
  unit.replace(unit.find(placeholder), placeholder.size(), VINTREL_BINARY);
  const std::string folder = directory.File("units");
  RunGenerator(conf, folder);
  std::ofstream(folder + "/vintrel-measure.service") << unit;
  const auto verify = [&folder] {
    const ChildOutcome run =
        RunChild("systemd-analyze", {"verify", "--man=no", folder + "/vintrel-measure.service"});
    return run.out + run.err;
  };
  EXPECT_EQ(verify(), "");
  std::ofstream(folder + "/vintrel-measure.service.d/60-raw.conf")
      << "[Service]\nDeviceAllow=/dev/serial/by-id/usb-50%Z rw\n";
  EXPECT_NE(verify().find("60-raw.conf:2: Failed to resolve unit specifiers"), std::string::npos);
}

}  // namespace
