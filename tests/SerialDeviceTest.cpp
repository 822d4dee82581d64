// SerialDevice on real kernel objects: pseudo-terminals, /dev/null, a directory and missing
// paths. It opens by path, holds the device exclusively until destroyed, refuses a device that
// another program holds or that has no modem lines, leaves nothing behind when it refuses,
// reports the kernel's errno for every failure and leaks no descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "PtyFixture.h"
#include "platform/SerialDevice.h"

namespace {

constexpr char kMissingDevice[] = "/dev/vintrel-no-such-device";

// The descriptor this process holds on `path`, or -1.
int DescriptorOn(const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX] = {};
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && path == std::string(target, static_cast<std::size_t>(length))) {
      return fd;
    }
  }
  return -1;
}

// Whether the terminal at `path` is in the kernel's exclusive mode, read through a descriptor
// of the test's own (as root the open passes the mode); -1 when that cannot be read.
int ExclusiveMode(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  int exclusive = -1;
  if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
    exclusive = -1;
  }
  close(fd);
  return exclusive;
}

class SerialDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
    ASSERT_FALSE(locks.Path().empty());
  }
  DeviceOpenResult OpenPty() {
    return SerialDevice::Open(pty.SlavePath(), PtyAsPort(locks.Path()));
  }
  std::string LockFile() const { return locks.Path() + "/" + LockFileName(pty.SlavePath()); }

  Pty pty;
  TemporaryDirectory locks;
};

TEST_F(SerialDeviceTest, DescriptorIsReadWriteNonBlockingAndCloseOnExec) {
  ASSERT_EQ(DescriptorOn(pty.SlavePath()), -1);
  const DeviceOpenResult opened = OpenPty();
  ASSERT_EQ(opened.error, 0) << std::strerror(opened.error);
  ASSERT_NE(opened.device, nullptr);
  const int fd = DescriptorOn(pty.SlavePath());
  ASSERT_GE(fd, 0);
  const int status = fcntl(fd, F_GETFL);
  EXPECT_EQ(status & O_ACCMODE, O_RDWR);
  EXPECT_NE(status & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(SerialDeviceTest, HoldsTheDeviceExclusivelyUntilClosed) {
  DeviceOpenResult first = OpenPty();
  ASSERT_EQ(first.error, 0) << std::strerror(first.error);
  EXPECT_EQ(ExclusiveMode(pty.SlavePath()), 1);

  const DeviceOpenResult second = OpenPty();
  EXPECT_EQ(second.error, EBUSY) << std::strerror(second.error);
  EXPECT_EQ(second.device, nullptr);
  EXPECT_EQ(ExclusiveMode(pty.SlavePath()), 1) << "the refused open took the first one's mode";

  first.device.reset();
  EXPECT_EQ(ExclusiveMode(pty.SlavePath()), 0);
  const DeviceOpenResult again = OpenPty();
  EXPECT_EQ(again.error, 0) << std::strerror(again.error);
  EXPECT_NE(again.device, nullptr);
}

// The lock file is taken with the device and goes with it; it holds this process's pid.
TEST_F(SerialDeviceTest, TakesTheLockFileAndRemovesItOnClose) {
  DeviceOpenResult opened = OpenPty();
  ASSERT_EQ(opened.error, 0) << std::strerror(opened.error);
  std::ifstream lock(LockFile());
  int pid = 0;
  lock >> pid;
  EXPECT_EQ(pid, getpid()) << LockFile();
  opened.device.reset();
  EXPECT_FALSE(std::filesystem::exists(LockFile()));
}

// Another program that holds the device with flock alone (as some terminal programs do): the
// refused open must not leave the device in exclusive mode, or that program, not being root,
// could not open it again.
TEST_F(SerialDeviceTest, ARefusedOpenLeavesNoExclusiveModeBehind) {
  const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  SerialOpenOptions options = PtyAsPort(locks.Path());
  options.lockDirectory.clear();

  const DeviceOpenResult refused = SerialDevice::Open(pty.SlavePath(), options);
  EXPECT_EQ(refused.error, EBUSY) << std::strerror(refused.error);
  EXPECT_EQ(ExclusiveMode(pty.SlavePath()), 0);
  EXPECT_EQ(DescriptorOn(pty.SlavePath()), other) << "the refused open kept a descriptor";
  close(other);
}

// Root passes the kernel's exclusive mode; a device already in it is refused all the same, and
// its holder's mode stays set.
TEST_F(SerialDeviceTest, ADeviceInExclusiveModeIsRefusedAndKeepsItsMode) {
  const int other = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  ASSERT_EQ(ioctl(other, TIOCEXCL), 0) << std::strerror(errno);
  const DeviceOpenResult refused = OpenPty();
  EXPECT_EQ(refused.error, EBUSY) << std::strerror(refused.error);
  EXPECT_EQ(refused.device, nullptr);
  int exclusive = 0;
  EXPECT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  ioctl(other, TIOCNXCL);
  close(other);
}

// A terminal program that opened the device plainly, with no lock of any kind, is found through
// /proc and named.
TEST_F(SerialDeviceTest, AProgramThatHasTheDeviceOpenIsNamed) {
  HolderProcess holder("vintrel-holder", pty.SlavePath());
  ASSERT_GT(holder.Pid(), 0);
  const DeviceOpenResult refused = OpenPty();
  EXPECT_EQ(refused.error, EBUSY) << std::strerror(refused.error);
  EXPECT_EQ(refused.holder.pid, holder.Pid());
  EXPECT_EQ(refused.holder.program, "vintrel-holder");
  EXPECT_FALSE(std::filesystem::exists(LockFile())) << "the refused open kept its lock file";
}

TEST_F(SerialDeviceTest, ALockFileOfALiveProgramIsHonoured) {
  HolderProcess holder("vintrel-locker");
  ASSERT_GT(holder.Pid(), 0);
  {
    std::ofstream lock(LockFile());
    lock << "      " << holder.Pid() << "\n";
  }
  const DeviceOpenResult refused = OpenPty();
  EXPECT_EQ(refused.error, EBUSY) << std::strerror(refused.error);
  EXPECT_EQ(refused.holder.pid, holder.Pid());
  EXPECT_EQ(refused.holder.program, "vintrel-locker");
  EXPECT_TRUE(std::filesystem::exists(LockFile())) << "another program's lock was removed";
  EXPECT_EQ(DescriptorOn(pty.SlavePath()), -1);
}

// A device without modem lines has nothing to measure: the open fails and holds nothing.
TEST_F(SerialDeviceTest, ATerminalWithoutModemLinesIsRefusedAndNothingStaysHeld) {
  const int before = OpenDescriptorCount();
  SerialOpenOptions options = PtyAsPort(locks.Path());
  options.requireModemLines = true;
  const DeviceOpenResult refused = SerialDevice::Open(pty.SlavePath(), options);
  EXPECT_TRUE(refused.withoutModemLines);
  EXPECT_EQ(refused.error, ENOTTY) << std::strerror(refused.error);
  EXPECT_EQ(refused.device, nullptr);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(ExclusiveMode(pty.SlavePath()), 0);
  EXPECT_FALSE(std::filesystem::exists(LockFile()));
  EXPECT_EQ(OpenPty().error, 0) << "the device was left held";
}

TEST_F(SerialDeviceTest, StatusReadOnPseudoTerminalFailsAndLeavesLinesAlone) {
  const DeviceOpenResult opened = OpenPty();
  ASSERT_EQ(opened.error, 0) << std::strerror(opened.error);
  constexpr std::uint32_t kUntouched = 0xA5A5A5A5;
  std::uint32_t lines = kUntouched;
  EXPECT_EQ(opened.device->ReadModemStatus(lines), ENOTTY);
  EXPECT_EQ(lines, kUntouched);
}

TEST_F(SerialDeviceTest, NoDescriptorLeaksAcrossOpensAndRefusals) {
  const int before = OpenDescriptorCount();
  ASSERT_GT(before, 0);
  for (int cycle = 0; cycle < 16; ++cycle) {
    const DeviceOpenResult held = OpenPty();
    ASSERT_EQ(held.error, 0) << std::strerror(held.error);
    std::uint32_t lines = 0;
    static_cast<void>(held.device->SetDtr(true));
    static_cast<void>(held.device->ReadModemStatus(lines));
    EXPECT_EQ(OpenPty().error, EBUSY);
    EXPECT_EQ(SerialDevice::Open("/dev/null", PtyAsPort(locks.Path())).error, ENOTTY);
    EXPECT_EQ(SerialDevice::Open(kMissingDevice, PtyAsPort(locks.Path())).error, ENOENT);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

struct OpenFailureCase {
  const char* name;
  const char* path;
  int error;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) {
  *os << c.name << " (\"" << c.path << "\" -> " << strerrorname_np(c.error) << ")";
}

class SerialDeviceOpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

// No lock file is made for a path that is no terminal.
TEST_P(SerialDeviceOpenFailureTest, ReportsTheKernelsErrnoAndTakesNoLock) {
  const OpenFailureCase& c = GetParam();
  TemporaryDirectory locks;
  const DeviceOpenResult opened = SerialDevice::Open(c.path, PtyAsPort(locks.Path()));
  EXPECT_EQ(opened.error, c.error) << std::strerror(opened.error);
  EXPECT_EQ(opened.device, nullptr);
  EXPECT_FALSE(opened.withoutModemLines);
  EXPECT_TRUE(std::filesystem::is_empty(locks.Path()));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SerialDeviceOpenFailureTest,
    ::testing::Values(OpenFailureCase{"MissingNode", kMissingDevice, ENOENT},
                      OpenFailureCase{"MissingDirectory", "/nonexistent/vintrel/tty", ENOENT},
                      OpenFailureCase{"EmptyPath", "", ENOENT},
                      OpenFailureCase{"NotATerminal", "/dev/null", ENOTTY},
                      OpenFailureCase{"Directory", "/", EISDIR}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& row) { return row.param.name; });

struct TiocmCase {
  const char* name;
  int bits;
  std::uint32_t lines;
};

void PrintTo(const TiocmCase& c, std::ostream* os) {
  *os << c.name;
}

class ModemLineDecoding : public ::testing::TestWithParam<TiocmCase> {};

TEST_P(ModemLineDecoding, MapsEachInputToItsOwnBitAndDropsTheRest) {
  EXPECT_EQ(ModemLinesFromTiocm(GetParam().bits), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ModemLineDecoding,
    ::testing::Values(TiocmCase{"Nothing", 0, 0}, TiocmCase{"Cts", TIOCM_CTS, MS_CTS_ON},
                      TiocmCase{"Dsr", TIOCM_DSR, MS_DSR_ON},
                      TiocmCase{"Ring", TIOCM_RNG, MS_RING_ON},
                      TiocmCase{"CarrierDetect", TIOCM_CAR, MS_RLSD_ON},
                      TiocmCase{"AllFour", TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR,
                                MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON},
                      // The outputs and the other inputs are no modem-status input.
                      TiocmCase{"OutputsOnly",
                                TIOCM_DTR | TIOCM_RTS | TIOCM_LE | TIOCM_ST | TIOCM_SR, 0},
                      TiocmCase{"CtsAmongOutputs", TIOCM_DTR | TIOCM_RTS | TIOCM_CTS, MS_CTS_ON}),
    [](const ::testing::TestParamInfo<TiocmCase>& row) { return row.param.name; });

}  // namespace
