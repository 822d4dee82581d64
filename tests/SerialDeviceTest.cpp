// SerialDevice on real kernel objects: pseudo-terminals, /dev/null, a directory and missing
// paths. It opens by path, holds the device exclusively until destroyed, reports the kernel's
// errno for every failure and leaks no descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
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

TEST(SerialDeviceTest, OpensPseudoTerminalByPath) {
  PtyFixture pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  const DeviceOpenResult opened = SerialDevice::Open(pty.SlavePath());
  EXPECT_EQ(opened.error, 0) << std::strerror(opened.error);
  EXPECT_NE(opened.device, nullptr);
}

TEST(SerialDeviceTest, DescriptorIsReadWriteNonBlockingAndCloseOnExec) {
  PtyFixture pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  ASSERT_EQ(DescriptorOn(pty.SlavePath()), -1);
  const DeviceOpenResult opened = SerialDevice::Open(pty.SlavePath());
  ASSERT_EQ(opened.error, 0) << std::strerror(opened.error);
  const int fd = DescriptorOn(pty.SlavePath());
  ASSERT_GE(fd, 0);
  const int status = fcntl(fd, F_GETFL);
  EXPECT_EQ(status & O_ACCMODE, O_RDWR);
  EXPECT_NE(status & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(SerialDeviceTest, SecondOpenIsBusyUntilTheFirstIsClosed) {
  PtyFixture pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  DeviceOpenResult first = SerialDevice::Open(pty.SlavePath());
  ASSERT_EQ(first.error, 0) << std::strerror(first.error);

  const DeviceOpenResult second = SerialDevice::Open(pty.SlavePath());
  EXPECT_EQ(second.error, EBUSY) << std::strerror(second.error);
  EXPECT_EQ(second.device, nullptr);

  first.device.reset();
  const DeviceOpenResult again = SerialDevice::Open(pty.SlavePath());
  EXPECT_EQ(again.error, 0) << std::strerror(again.error);
  EXPECT_NE(again.device, nullptr);
}

TEST(SerialDeviceTest, StatusReadOnPseudoTerminalFailsAndLeavesLinesAlone) {
  PtyFixture pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  const DeviceOpenResult opened = SerialDevice::Open(pty.SlavePath());
  ASSERT_EQ(opened.error, 0) << std::strerror(opened.error);
  constexpr std::uint32_t kUntouched = 0xA5A5A5A5;
  std::uint32_t lines = kUntouched;
  EXPECT_NE(opened.device->ReadModemStatus(lines), 0);
  EXPECT_EQ(lines, kUntouched);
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

TEST_P(SerialDeviceOpenFailureTest, ReportsTheKernelsErrno) {
  const OpenFailureCase& c = GetParam();
  const DeviceOpenResult opened = SerialDevice::Open(c.path);
  EXPECT_EQ(opened.error, c.error) << std::strerror(opened.error);
  EXPECT_EQ(opened.device, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SerialDeviceOpenFailureTest,
    ::testing::Values(OpenFailureCase{"MissingNode", kMissingDevice, ENOENT},
                      OpenFailureCase{"MissingDirectory", "/nonexistent/vintrel/tty", ENOENT},
                      OpenFailureCase{"EmptyPath", "", ENOENT},
                      OpenFailureCase{"NotATerminal", "/dev/null", ENOTTY},
                      OpenFailureCase{"Directory", "/", EISDIR}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& row) { return row.param.name; });

TEST(SerialDeviceTest, NoDescriptorLeaksAcrossOpenAndClose) {
  PtyFixture pty;
  ASSERT_EQ(pty.Error(), 0) << std::strerror(pty.Error());
  const int before = OpenDescriptorCount();
  ASSERT_GT(before, 0);
  for (int cycle = 0; cycle < 16; ++cycle) {
    const DeviceOpenResult held = SerialDevice::Open(pty.SlavePath());
    ASSERT_EQ(held.error, 0) << std::strerror(held.error);
    std::uint32_t lines = 0;
    static_cast<void>(held.device->SetDtr(true));
    static_cast<void>(held.device->ReadModemStatus(lines));
    EXPECT_EQ(SerialDevice::Open(pty.SlavePath()).error, EBUSY);
    EXPECT_EQ(SerialDevice::Open("/dev/null").error, ENOTTY);
    EXPECT_EQ(SerialDevice::Open(kMissingDevice).error, ENOENT);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
