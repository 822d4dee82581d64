// A probe on a real serial adapter, for a user who has one. It runs only when VINTREL_TEST_PORT
// names the adapter's device:
//   VINTREL_TEST_PORT=/dev/ttyUSB0 ctest --test-dir build -L hardware --output-on-failure
// Without the variable nothing is opened and the test is skipped.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/ProbeDevice.h"
#include "platform/Scheduling.h"
#include "platform/SerialDevice.h"

namespace {

constexpr std::uint32_t kAnyInput = MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON;
constexpr std::int64_t kDeadlineNanoseconds = 5'000'000'000;
std::string Describe(const DeviceOpenResult& result) {
  std::string text = std::strerror(result.error);
  if (result.withoutModemLines) {
    text += " (the device has no modem-control lines: not a serial adapter)";
  }
  if (result.holder.pid != 0) {
    text +=
        " (held by pid " + std::to_string(result.holder.pid) + " " + result.holder.program + ")";
  } else if (!result.holder.lockFile.empty()) {
    text += " (lock file " + result.holder.lockFile + ")";
  }
  return text;
}

struct PollResult {
  int error = 0;                  // the errno of a failed status read, or 0
  bool reached = false;           // whether the inputs came to what was waited for
  std::uint32_t lines = 0;        // the last reading
  std::int64_t milliseconds = 0;  // how long it took
};

// Reads the modem inputs every millisecond until `wanted` holds for them or the deadline passes.
PollResult PollInputs(ProbeDevice& device, const std::function<bool(std::uint32_t)>& wanted) {
  PollResult result;
  const std::int64_t start = SteadyNanoseconds();
  for (;;) {
    result.error = device.ReadModemStatus(result.lines);
    const std::int64_t elapsed = SteadyNanoseconds() - start;
    result.milliseconds = elapsed / 1'000'000;
    if (result.error != 0) {
      return result;
    }
    if (wanted(result.lines)) {
      result.reached = true;
      return result;
    }
    if (elapsed > kDeadlineNanoseconds) {
      return result;
    }
    SleepMilliseconds(1);
  }
}

bool NoInput(std::uint32_t lines) {
  return (lines & kAnyInput) == 0;
}

bool SomeInput(std::uint32_t lines) {
  return (lines & kAnyInput) != 0;
}

// The probe charges while DTR is up until one of the inputs comes on, and discharges once DTR is
// down until none is on; the device is held while open, and free for the next open once closed.
TEST(Hardware, ProbeChargesWithDtrAndDischargesWithoutIt) {
  const char* variable = std::getenv("VINTREL_TEST_PORT");
  if (variable == nullptr || *variable == '\0') {
    GTEST_SKIP() << "no probe: set VINTREL_TEST_PORT to the serial adapter the probe is on, e.g. "
                    "VINTREL_TEST_PORT=/dev/ttyUSB0 ctest --test-dir build -L hardware";
  }
  const std::string path = variable;

  DeviceOpenResult opened = SerialDevice::Open(path);
  ASSERT_NE(opened.device, nullptr) << "cannot open " << path << ": " << Describe(opened);
  ProbeDevice& device = *opened.device;

  // Open lowers DTR: whatever charge is left from before drains first.
  const PollResult drained = PollInputs(device, NoInput);
  ASSERT_EQ(drained.error, 0) << "status read: " << std::strerror(drained.error);
  ASSERT_TRUE(drained.reached) << "an input stayed on with DTR down since the open (lines 0x"
                               << std::hex << drained.lines << "): is the probe connected?";

  ASSERT_EQ(device.SetDtr(true), 0) << "raising DTR";
  const PollResult charged = PollInputs(device, SomeInput);
  EXPECT_EQ(charged.error, 0) << "status read: " << std::strerror(charged.error);
  EXPECT_TRUE(charged.reached) << "no input came on within " << charged.milliseconds
                               << " ms of raising DTR: is the probe connected?";

  ASSERT_EQ(device.SetDtr(false), 0) << "lowering DTR";
  const PollResult discharged = PollInputs(device, NoInput);
  EXPECT_EQ(discharged.error, 0) << "status read: " << std::strerror(discharged.error);
  EXPECT_TRUE(discharged.reached) << "an input was still on " << discharged.milliseconds
                                  << " ms after lowering DTR (lines 0x" << std::hex
                                  << discharged.lines << ")";

  const DeviceOpenResult whileHeld = SerialDevice::Open(path);
  EXPECT_EQ(whileHeld.device, nullptr) << "a second open succeeded while the first held it";
  EXPECT_EQ(whileHeld.error, EBUSY) << Describe(whileHeld);

  opened.device.reset();
  const DeviceOpenResult reopened = SerialDevice::Open(path);
  EXPECT_NE(reopened.device, nullptr)
      << "cannot open " << path << " again after closing it: " << Describe(reopened);
}

}  // namespace
