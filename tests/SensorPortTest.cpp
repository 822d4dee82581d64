// SensorPort over scripted probes, simulated probes and real kernel objects (pseudo-terminals,
// /dev/null, missing paths). Handles are table keys: 0, INVALID_HANDLE_VALUE and stale handles
// never reach a descriptor. Every failure the user sees reads as the table below says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "PtyFixture.h"
#include "measurement/MeasurementCycle.h"
#include "measurement/SensorPort.h"
#include "platform/PortLock.h"
#include "platform/Scheduling.h"
#include "platform/SerialDevice.h"
#include "testsupport/ScriptedProbe.h"

namespace {

constexpr char kMissingDevice[] = "/dev/vintrel-no-such-device";
constexpr char kPty[] = "{pty}";
constexpr std::int64_t kDeadlineNs = 1'000'000'000;

void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// What the test opener knows: "scripted:NAME" opens a ScriptedProbe with scripts[NAME] and keeps
// its record in records[NAME]; "fail:N" fails with errno N; "held:PID:NAME" is busy, held by
// program NAME (none when empty) of pid PID; "locked:FILE" is busy, held by a lock file that
// names no process; "nomodem:N" is a terminal without modem lines whose status read gave errno N.
// Anything else opens as the program opens it, with lock files kept in `locks` and, unless
// `requireModemLines`, a pseudo-terminal let in as a port.
struct TestDevices {
  std::map<std::string, ProbeScript> scripts;
  std::map<std::string, std::shared_ptr<ProbeRecord>> records;
  TemporaryDirectory locks;
  bool requireModemLines = false;

  DeviceOpenResult Open(const std::string& device) {
    if (device.starts_with("scripted:")) {
      const std::string name = device.substr(9);
      auto record = std::make_shared<ProbeRecord>();
      records[name] = record;
      return {std::make_unique<ScriptedProbe>(scripts[name], record), 0};
    }
    if (device.starts_with("fail:")) {
      return {nullptr, std::stoi(device.substr(5))};
    }
    if (device.starts_with("held:")) {
      const std::size_t colon = device.find(':', 5);
      DeviceOpenResult busy(nullptr, EBUSY);
      busy.holder.pid = std::stoi(device.substr(5, colon - 5));
      busy.holder.program = device.substr(colon + 1);
      return busy;
    }
    if (device.starts_with("locked:")) {
      DeviceOpenResult busy(nullptr, EBUSY);
      busy.holder.lockFile = device.substr(7);
      return busy;
    }
    if (device.starts_with("nomodem:")) {
      DeviceOpenResult refused(nullptr, std::stoi(device.substr(8)));
      refused.withoutModemLines = true;
      return refused;
    }
    SerialOpenOptions options = PtyAsPort(locks.Path());
    options.requireModemLines = requireModemLines;
    return OpenProbeDevice(device, options);
  }
};

std::string Fail(int error) {
  return "fail:" + std::to_string(error);
}

// A sensor port as the window uses it: COM1 and COM2 name the devices of PortNames, an Open
// goes through the window's OpenPortInto (the old handle closed first, INVALID_HANDLE_VALUE and
// EPortError on failure), and every message names the port as the window does.
class ComPorts {
 public:
  explicit ComPorts(PortNames names, SensorPort::DeviceOpener opener = {})
      : names_(std::move(names)), port_(std::move(opener), "Click Open COM1 or Open COM2 first") {}

  static PortName Name(const std::string& name, const std::string& device) {
    const std::string key = name == "COM1" ? "com1" : "com2";
    return {device, name, "--" + key,
            ", or once with '" + key + " = DEVICE' in ~/.config/vintrel/vintrel.conf"};
  }
  void Open(const std::string& name, THandle& handle) {
    OpenPortInto(port_, Name(name, name == "COM1" ? names_.com1 : names_.com2), handle);
  }
  bool RaiseDtr(THandle handle) { return port_.RaiseDtr(handle).Ok(); }
  bool LowerDtr(THandle handle) { return port_.LowerDtr(handle).Ok(); }
  // The old contract in one place: `status` is only written on success.
  bool ReadStatus(THandle handle, std::uint32_t& status, std::string& failure) {
    const Result<std::uint32_t> read = port_.ReadStatus(handle);
    if (!read) {
      failure = read.Message();
      return false;
    }
    status = *read;
    return true;
  }
  void Close(THandle handle) { port_.Close(handle); }
  std::size_t OpenCount() const { return port_.OpenCount(); }
  void SetAdapterDirectory(std::string directory) {
    port_.SetAdapterDirectory(std::move(directory));
  }

 private:
  PortNames names_;
  SensorPort port_;
};

class SensorPortTest : public ::testing::Test {
 protected:
  ComPorts Port(const std::string& com1, const std::string& com2) {
    return ComPorts(PortNames{com1, com2},
                    [devices = devices_](const std::string& d) { return devices->Open(d); });
  }
  ProbeScript& Script(const std::string& name) { return devices_->scripts[name]; }
  ProbeRecord& Record(const std::string& name) { return *devices_->records.at(name); }

  std::shared_ptr<TestDevices> devices_ = std::make_shared<TestDevices>();
};

TEST_F(SensorPortTest, OpenStoresAHandleThatDrivesTheDevice) {
  Script("a").chargeMicroseconds = 0.0;
  ComPorts port = Port("scripted:a", "scripted:b");
  THandle handle = 0;
  port.Open("COM1", handle);
  EXPECT_NE(handle, THandle{0});
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.OpenCount(), 1u);

  EXPECT_TRUE(port.RaiseDtr(handle));
  EXPECT_TRUE(Record("a").dtr);
  std::uint32_t status = 0;
  std::string failure;
  EXPECT_TRUE(port.ReadStatus(handle, status, failure)) << failure;
  EXPECT_EQ(status, MS_CTS_ON);
  EXPECT_TRUE(port.LowerDtr(handle));
  EXPECT_FALSE(Record("a").dtr);

  port.Close(handle);
  EXPECT_EQ(port.OpenCount(), 0u);
  EXPECT_FALSE(Record("a").open);
}

TEST_F(SensorPortTest, DefaultOpenerChargesASimulatedProbe) {
  ComPorts port(PortNames{"sim:400", "sim:401"});
  THandle handle = 0;
  port.Open("COM1", handle);
  ASSERT_TRUE(port.RaiseDtr(handle));
  const std::int64_t start = SteadyNanoseconds();
  std::uint32_t status = 0;
  std::string failure;
  while (status == 0) {
    ASSERT_TRUE(port.ReadStatus(handle, status, failure)) << failure;
    ASSERT_LT(SteadyNanoseconds() - start, kDeadlineNs) << "the probe never charged";
  }
  EXPECT_EQ(status, MS_CTS_ON);
}

TEST_F(SensorPortTest, HandlesAreTableKeysThatNeverReachADescriptor) {
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  ComPorts port = Port(pty.SlavePath(), "scripted:b");
  THandle handle = 0;
  port.Open("COM1", handle);
  ASSERT_EQ(port.OpenCount(), 1u);

  int standardBefore[3] = {};
  for (int fd = 0; fd < 3; ++fd) {
    standardBefore[fd] = fcntl(fd, F_GETFD);
  }
  const int descriptorsBefore = OpenDescriptorCount();

  for (const THandle stray : {THandle{0}, THandle{1}, THandle{2}, INVALID_HANDLE_VALUE}) {
    if (stray == handle) {
      continue;
    }
    port.Close(stray);
    EXPECT_FALSE(port.RaiseDtr(stray));
    EXPECT_FALSE(port.LowerDtr(stray));
  }
  port.Close(handle + 1000);

  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(fcntl(fd, F_GETFD), standardBefore[fd]) << "descriptor " << fd;
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
  EXPECT_EQ(port.OpenCount(), 1u);
  EXPECT_EQ(devices_->Open(pty.SlavePath()).error, EBUSY) << "the port is still held";

  port.Close(handle);
  EXPECT_EQ(port.OpenCount(), 0u);
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore - 1);
  EXPECT_EQ(devices_->Open(pty.SlavePath()).error, 0) << "the port was let go";
}

TEST_F(SensorPortTest, ReopenClosesTheHeldDeviceFirst) {
  ComPorts port = Port("scripted:a", "scripted:b");
  THandle handle = 0;
  port.Open("COM1", handle);
  const THandle first = handle;
  port.Open("COM2", handle);
  EXPECT_NE(handle, first);
  EXPECT_EQ(port.OpenCount(), 1u);
  EXPECT_FALSE(Record("a").open);
  EXPECT_TRUE(Record("b").open);
  EXPECT_FALSE(port.RaiseDtr(first)) << "the old handle is gone";
}

TEST_F(SensorPortTest, ReopenOfTheSamePseudoTerminalSucceedsBecauseTheOldOneIsClosed) {
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  ComPorts port = Port(pty.SlavePath(), "scripted:b");
  THandle handle = 0;
  port.Open("COM1", handle);
  EXPECT_NO_THROW(port.Open("COM1", handle));
  EXPECT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.OpenCount(), 1u);
}

// ---- Failed opens ----

enum class Obstacle {
  kNone,
  kHeldHere,        // the device is opened once in this process before the port tries
  kHeldByAProgram,  // another process has it open plainly
  kNoModemLines,    // the port asks for modem lines, which a pseudo-terminal has not
};

struct OpenFailureCase {
  const char* name;
  const char* port;
  std::string device;  // kPty stands for a pseudo-terminal's slave
  Obstacle obstacle;
  std::string message;  // {self} is this process as a holder, {holder} the other program's pid
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) {
  *os << c.name << " (" << c.port << " on " << c.device << ")";
}

class SensorPortOpenFailureTest : public SensorPortTest,
                                  public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(SensorPortOpenFailureTest, LeavesAnInvalidHandleAndSaysWhatToDo) {
  const OpenFailureCase& c = GetParam();
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  std::string device = c.device;
  std::string message = c.message;
  Replace(device, kPty, pty.SlavePath());
  Replace(message, kPty, pty.SlavePath());
  Replace(message, "{self}", SelfAsHolder());

  DeviceOpenResult held;
  std::unique_ptr<HolderProcess> program;
  switch (c.obstacle) {
    case Obstacle::kNone:
      break;
    case Obstacle::kHeldHere:
      held = devices_->Open(device);
      ASSERT_EQ(held.error, 0) << std::strerror(held.error);
      break;
    case Obstacle::kHeldByAProgram:
      program = std::make_unique<HolderProcess>("vintrel-holder", device);
      ASSERT_GT(program->Pid(), 0);
      Replace(message, "{holder}", std::to_string(program->Pid()));
      break;
    case Obstacle::kNoModemLines:
      devices_->requireModemLines = true;
      break;
  }
  const bool com1 = std::string(c.port) == "COM1";
  ComPorts port = com1 ? Port(device, "scripted:prior") : Port("scripted:prior", device);
  THandle handle = 0;
  port.Open(com1 ? "COM2" : "COM1", handle);

  try {
    port.Open(c.port, handle);
    ADD_FAILURE() << "no EPortError";
  } catch (const EPortError& e) {
    EXPECT_EQ(e.Message(), message);
  }
  EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.OpenCount(), 0u);
  EXPECT_FALSE(Record("prior").open);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SensorPortOpenFailureTest,
    ::testing::Values(
        OpenFailureCase{"MissingOnCom1", "COM1", kMissingDevice, Obstacle::kNone,
                        "Cannot open COM1 (/dev/vintrel-no-such-device): No such file or "
                        "directory. Name the device with --com1 DEVICE"},
        OpenFailureCase{"MissingOnCom2", "COM2", kMissingDevice, Obstacle::kNone,
                        "Cannot open COM2 (/dev/vintrel-no-such-device): No such file or "
                        "directory. Name the device with --com2 DEVICE"},
        OpenFailureCase{"NoSuchDeviceOrAddress", "COM1", Fail(ENXIO), Obstacle::kNone,
                        "Cannot open COM1 (fail:6): No such device or address. Name the device "
                        "with --com1 DEVICE"},
        OpenFailureCase{"NoSuchDevice", "COM2", Fail(ENODEV), Obstacle::kNone,
                        "Cannot open COM2 (fail:19): No such device. Name the device with --com2 "
                        "DEVICE"},
        // Another open of this process holds it, and its lock file names this process.
        OpenFailureCase{"PseudoTerminalHeld", "COM1", kPty, Obstacle::kHeldHere,
                        "COM1 ({pty}) is in use by {self}. Close that program first"},
        OpenFailureCase{"PseudoTerminalHeldByAProgram", "COM2", kPty, Obstacle::kHeldByAProgram,
                        "COM2 ({pty}) is in use by vintrel-holder (pid {holder}). Close that "
                        "program first"},
        OpenFailureCase{"PseudoTerminalWithoutModemLines", "COM2", kPty, Obstacle::kNoModemLines,
                        "COM2 ({pty}) is not a serial port with modem-control lines. Name a serial "
                        "port or a USB serial adapter with --com2 DEVICE"},
        OpenFailureCase{"HeldByANamedProgram", "COM1", "held:4242:minicom", Obstacle::kNone,
                        "COM1 (held:4242:minicom) is in use by minicom (pid 4242). Close that "
                        "program first"},
        OpenFailureCase{"HeldByAProgramWithoutAName", "COM1", "held:4242:", Obstacle::kNone,
                        "COM1 (held:4242:) is in use by the process with pid 4242. Close that "
                        "program first"},
        OpenFailureCase{"HeldByModemManager", "COM2", "held:731:ModemManager", Obstacle::kNone,
                        "COM2 (held:731:ModemManager) is in use by ModemManager (pid 731). Keep "
                        "ModemManager off the probe's adapter with a udev rule (see the README)"},
        OpenFailureCase{"LockedByAFileThatNamesNoProcess", "COM1", "locked:/var/lock/LCK..ttyUSB0",
                        Obstacle::kNone,
                        "COM1 (locked:/var/lock/LCK..ttyUSB0) is in use by the lock file "
                        "/var/lock/LCK..ttyUSB0. Remove it if no program is using the port"},
        OpenFailureCase{"WithoutModemLinesOnCom1", "COM1", "nomodem:22", Obstacle::kNone,
                        "COM1 (nomodem:22) is not a serial port with modem-control lines. Name a "
                        "serial port or a USB serial adapter with --com1 DEVICE"},
        OpenFailureCase{"SimulatedProbeHeld", "COM2", "sim", Obstacle::kHeldHere,
                        "Cannot open COM2 (sim): Device or resource busy. Another program is "
                        "using it; close that program first"},
        OpenFailureCase{"NotATerminal", "COM1", "/dev/null", Obstacle::kNone,
                        "Cannot open COM1 (/dev/null): Inappropriate ioctl for device. This is "
                        "not a serial port; name one with --com1 DEVICE"},
        OpenFailureCase{"NotATerminalOnCom2", "COM2", "/dev/null", Obstacle::kNone,
                        "Cannot open COM2 (/dev/null): Inappropriate ioctl for device. This is "
                        "not a serial port; name one with --com2 DEVICE"},
        OpenFailureCase{"PermissionDenied", "COM1", Fail(EACCES), Obstacle::kNone,
                        "Cannot open COM1 (fail:13): Permission denied. Add your user to the "
                        "'dialout' group and log in again"},
        OpenFailureCase{"NotPermitted", "COM2", Fail(EPERM), Obstacle::kNone,
                        "Cannot open COM2 (fail:1): Operation not permitted. Add your user to "
                        "the 'dialout' group and log in again"},
        OpenFailureCase{
            "SimulatedNotANumber", "COM1", "sim:abc", Obstacle::kNone,
            "Cannot open COM1 (sim:abc): Invalid argument. Write sim, sim:TEMP or "
            "sim:TEMP,steady with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        OpenFailureCase{
            "SimulatedTooCold", "COM2", "sim:-215", Obstacle::kNone,
            "Cannot open COM2 (sim:-215): Invalid argument. Write sim, sim:TEMP or "
            "sim:TEMP,steady with TEMP in °C above -215"
            " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
            "and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]"},
        OpenFailureCase{
            "SimulatedInputTwice", "COM1", "sim:dsr=5,ri=30,dsr=6", Obstacle::kNone,
            "Cannot open COM1 (sim:dsr=5,ri=30,dsr=6): Invalid argument. The input dsr is named "
            "twice. Write sim, sim:TEMP or sim:TEMP,steady with TEMP in °C above -215 (above "
            "-273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd and ri "
            "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or "
            ",usb=query[:MS]"},
        OpenFailureCase{"InvalidArgumentElsewhere", "COM1", Fail(EINVAL), Obstacle::kNone,
                        "Cannot open COM1 (fail:22): Invalid argument"},
        OpenFailureCase{"OtherReason", "COM1", Fail(EIO), Obstacle::kNone,
                        "Cannot open COM1 (fail:5): Input/output error"},
        OpenFailureCase{"UnknownReason", "COM2", Fail(4000), Obstacle::kNone,
                        "Cannot open COM2 (fail:4000): Unknown error 4000"}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& row) { return row.param.name; });

// ---- Status reads ----

enum class Stray { kZero, kInvalid, kClosed, kNeverIssued };

struct NoPortCase {
  const char* name;
  Stray handle;
};

void PrintTo(const NoPortCase& c, std::ostream* os) {
  *os << c.name;
}

class SensorPortNoPortTest : public SensorPortTest,
                             public ::testing::WithParamInterface<NoPortCase> {};

TEST_P(SensorPortNoPortTest, StatusReadSaysNoPortIsOpen) {
  ComPorts port = Port("scripted:a", "scripted:b");
  THandle open = 0;
  port.Open("COM1", open);
  THandle closed = 0;
  port.Open("COM2", closed);
  port.Close(closed);
  THandle handle = 0;
  switch (GetParam().handle) {
    case Stray::kZero:
      handle = 0;
      break;
    case Stray::kInvalid:
      handle = INVALID_HANDLE_VALUE;
      break;
    case Stray::kClosed:
      handle = closed;
      break;
    case Stray::kNeverIssued:
      handle = open + 1000;
      break;
  }
  std::uint32_t status = 0x77;
  std::string failure;
  EXPECT_FALSE(port.ReadStatus(handle, status, failure));
  EXPECT_EQ(failure, "No port is open. Click Open COM1 or Open COM2 first");
  EXPECT_EQ(status, 0x77u);
  EXPECT_EQ(Record("a").statusReads, 0);
}

INSTANTIATE_TEST_SUITE_P(Handles, SensorPortNoPortTest,
                         ::testing::Values(NoPortCase{"Zero", Stray::kZero},
                                           NoPortCase{"Invalid", Stray::kInvalid},
                                           NoPortCase{"Closed", Stray::kClosed},
                                           NoPortCase{"NeverIssued", Stray::kNeverIssued}),
                         [](const ::testing::TestParamInfo<NoPortCase>& row) {
                           return row.param.name;
                         });

struct LostCase {
  const char* name;
  const char* port;
  int error;
  const char* message;
};

void PrintTo(const LostCase& c, std::ostream* os) {
  *os << c.name << " (" << c.port << ", " << strerrorname_np(c.error) << ")";
}

class SensorPortLostTest : public SensorPortTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(SensorPortLostTest, StatusReadNamesThePortTheDeviceAndTheReason) {
  const LostCase& c = GetParam();
  Script("cable").chargeMicroseconds = 0.0;
  Script("cable").failAfterReads = 1;
  Script("cable").failError = c.error;
  ComPorts port = Port("scripted:cable", "scripted:cable");
  THandle handle = 0;
  port.Open(c.port, handle);
  ASSERT_TRUE(port.RaiseDtr(handle));

  std::uint32_t status = 0;
  std::string failure;
  ASSERT_TRUE(port.ReadStatus(handle, status, failure)) << failure;
  EXPECT_FALSE(port.ReadStatus(handle, status, failure));
  EXPECT_EQ(failure, c.message);
  EXPECT_EQ(status, MS_CTS_ON);
  EXPECT_FALSE(port.RaiseDtr(handle));
  EXPECT_FALSE(port.LowerDtr(handle));
  EXPECT_EQ(port.OpenCount(), 1u) << "a lost device stays open until closed";
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SensorPortLostTest,
    ::testing::Values(
        LostCase{"CablePulled", "COM1", EIO, "Lost COM1 (scripted:cable): Input/output error"},
        LostCase{"AdapterGone", "COM2", ENODEV, "Lost COM2 (scripted:cable): No such device"}),
    [](const ::testing::TestParamInfo<LostCase>& row) { return row.param.name; });

TEST_F(SensorPortTest, StatusReadOnAPseudoTerminalIsReportedLost) {
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  ComPorts port = Port("scripted:a", pty.SlavePath());
  THandle handle = 0;
  port.Open("COM2", handle);
  std::uint32_t status = 0x33;
  std::string failure;
  EXPECT_FALSE(port.ReadStatus(handle, status, failure));
  const std::string prefix = "Lost COM2 (" + pty.SlavePath() + "): ";
  EXPECT_TRUE(failure.starts_with(prefix)) << failure;
  EXPECT_GT(failure.size(), prefix.size()) << failure;
  EXPECT_EQ(status, 0x33u);
  EXPECT_FALSE(port.RaiseDtr(handle)) << "a pseudo-terminal has no DTR";
}

TEST_F(SensorPortTest, DtrFailsOnAFailedDevice) {
  Script("dead").failAfterReads = 0;
  ComPorts port = Port("scripted:dead", "scripted:b");
  THandle handle = 0;
  port.Open("COM1", handle);
  EXPECT_FALSE(port.RaiseDtr(handle));
  EXPECT_FALSE(port.LowerDtr(handle));
  EXPECT_EQ(Record("dead").dtrRaises, 0);
}

}  // namespace

namespace {

// A device that is not there, while adapters are plugged in: the message lists them by their
// stable names with the device each points at, and says how to choose one, on the command line
// or (for the window's ports) in the settings file.
TEST(AMissingDevice, ListsTheAdaptersThatAreThereAndHowToChooseOne) {
  TemporaryDirectory byId;
  TemporaryDirectory devices;
  const std::string target = devices.Path() + "/ttyUSB0";
  std::ofstream(target).flush();
  const std::string stable = byId.Path() + "/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  ASSERT_EQ(symlink(target.c_str(), stable.c_str()), 0) << std::strerror(errno);

  ComPorts window(PortNames{"/dev/vintrel-no-such-tty", "sim"});
  window.SetAdapterDirectory(byId.Path());
  THandle handle = 0;
  try {
    window.Open("COM1", handle);
    FAIL() << "opened a device that is not there";
  } catch (const EPortError& error) {
    EXPECT_EQ(error.Message(),
              "Cannot open COM1 (/dev/vintrel-no-such-tty): No such file or directory. Name the "
              "device with --com1 DEVICE. The serial adapters here: " +
                  stable + " (" + target +
                  "). Name one with --com1 DEVICE, or once with 'com1 = DEVICE' in "
                  "~/.config/vintrel/vintrel.conf");
  }
  SensorPort service;
  service.SetAdapterDirectory(byId.Path());
  const Result<THandle> opened = service.Open({"/dev/vintrel-no-such-tty", "", "--port", ""});
  ASSERT_FALSE(opened) << "opened a device that is not there";
  EXPECT_NE(opened.Message().find("). Name one with --port DEVICE"), std::string::npos)
      << opened.Message();
  EXPECT_EQ(opened.Message().find("vintrel.conf"), std::string::npos) << opened.Message();
  // With no adapter plugged in, nothing is listed.
  ComPorts bare(PortNames{"/dev/vintrel-no-such-tty", "sim"});
  bare.SetAdapterDirectory(byId.Path() + "/missing");
  try {
    bare.Open("COM1", handle);
  } catch (const EPortError& error) {
    EXPECT_EQ(error.Message().find("adapters"), std::string::npos) << error.Message();
  }
}

// The family that each handle's device reported at open: the simulated adapters' from their
// flags, and a pseudo-terminal's from the sysfs tree its open was pointed at (here a fake one
// that names its node as a CH341's tty, so the whole path from the open to the handle is seen).
TEST(SensorPortFamily, EachHandleKeepsTheFamilyItsDeviceReportedAtOpen) {
  Pty pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  TemporaryDirectory locks;
  TemporaryDirectory sysfs("vintrel-sysfs");
  const std::string node = std::filesystem::path(pty.SlavePath()).filename();
  const std::filesystem::path root(sysfs.Path());
  const std::filesystem::path interface = root / "devices/usb1/1-1/1-1:1.0";
  std::filesystem::create_directories(interface / "ep_81");
  std::ofstream(interface / "ep_81/type") << "Interrupt\n";
  std::ofstream(interface / "ep_81/direction") << "in\n";
  std::ofstream(interface / "ep_81/interval") << "2ms\n";
  std::filesystem::create_directories(interface / "port0");
  std::filesystem::create_directories(root / "bus/usb-serial/drivers/ch341-uart");
  std::filesystem::create_directory_symlink(root / "bus/usb-serial/drivers/ch341-uart",
                                            interface / "port0/driver");
  std::filesystem::create_directories(root / "class/tty" / node);
  std::filesystem::create_directory_symlink(interface / "port0",
                                            root / "class/tty" / node / "device");

  SensorPort port([&](const std::string& device) {
    SerialOpenOptions options = PtyAsPort(locks.Path());
    options.sysfsRoot = sysfs.Path();
    return OpenProbeDevice(device, options);
  });
  struct Row {
    std::string device;
    StatusFamily family;
    std::string label;
    std::int64_t period;
  };
  const Row rows[] = {
      {pty.SlavePath(), StatusFamily::kCached, "CH341", 2'000'000},
      {"sim:30", StatusFamily::kDirect, "", 0},
      {"sim:30,usb=cached:3", StatusFamily::kCached, "simulated cached-status adapter", 3'000'000},
      {"sim:30,usb=query", StatusFamily::kAsking, "simulated asking adapter", 0},
  };
  std::vector<THandle> handles;
  for (const Row& row : rows) {
    Result<THandle> opened = port.Open({row.device, "", "--port", ""});
    ASSERT_TRUE(opened) << row.device << ": " << opened.Message();
    handles.push_back(*opened);
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(rows[i].device);
    const PortFamily family = port.FamilyOfHandle(handles[i]);
    EXPECT_EQ(family.family, rows[i].family);
    EXPECT_EQ(family.label, rows[i].label);
    EXPECT_EQ(family.statusPeriodNanoseconds, rows[i].period);
  }
  port.Close(handles[0]);
  EXPECT_EQ(port.FamilyOfHandle(handles[0]).family, StatusFamily::kDirect) << "a closed handle";
  EXPECT_EQ(port.FamilyOfHandle(0).family, StatusFamily::kDirect);
  EXPECT_EQ(port.FamilyOfHandle(INVALID_HANDLE_VALUE).family, StatusFamily::kDirect);
}

}  // namespace
