// The status family of a tty as sysfs describes it, on fake sysfs trees laid out as the kernel
// lays out a usb-serial port (ttyUSB: the port's device inside its USB interface), a CDC-ACM
// interface (ttyACM: the interface is the tty's device) and a platform UART.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "platform/PortFamily.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

// A fake sysfs tree under a temporary directory.
class FakeSysfs {
 public:
  const std::string& Root() const { return dir_.Path(); }

  void Write(const std::string& path, const std::string& text) const {
    const fs::path file = fs::path(Root()) / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  void Directory(const std::string& path) const { fs::create_directories(fs::path(Root()) / path); }
  // A relative symbolic link at `path` to `target` (both under the root), as sysfs makes them.
  void Link(const std::string& path, const std::string& target) const {
    const fs::path link = fs::path(Root()) / path;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(fs::relative(fs::path(Root()) / target, link.parent_path()), link);
  }
  // An endpoint of `interface`.
  void Endpoint(const std::string& interface, const std::string& name, const std::string& type,
                const std::string& direction, const std::string& interval,
                const std::string& bInterval = "01") const {
    const std::string dir = interface + "/" + name;
    Write(dir + "/type", type);
    Write(dir + "/direction", direction);
    if (!interval.empty()) {
      Write(dir + "/interval", interval);
    }
    Write(dir + "/bInterval", bInterval);
  }

 private:
  TemporaryDirectory dir_{"vintrel-sysfs"};
};

constexpr char kUsbDevice[] = "devices/pci0000:00/0000:00:14.0/usb1/1-1";
constexpr char kInterface[] = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";

// ttyUSB0 of the usb-serial driver `driver`, in an interface with bulk endpoints and, unless
// `interrupt` is false, the interrupt-IN endpoint of the given interval.
void UsbSerial(const FakeSysfs& sys, const std::string& driver, const std::string& interval,
               bool interrupt = true, const std::string& speed = "12",
               const std::string& bInterval = "01") {
  const std::string interface = kInterface;
  sys.Write(std::string(kUsbDevice) + "/speed", speed);
  sys.Endpoint(interface, "ep_02", "Bulk", "out", "0ms", "00");
  sys.Endpoint(interface, "ep_82", "Bulk", "in", "0ms", "00");
  if (interrupt) {
    sys.Endpoint(interface, "ep_81", "Interrupt", "in", interval, bInterval);
  }
  sys.Directory("bus/usb-serial/drivers/" + driver);
  sys.Link(interface + "/ttyUSB0/driver", "bus/usb-serial/drivers/" + driver);
  sys.Directory(interface + "/ttyUSB0/tty/ttyUSB0");
  sys.Link(interface + "/ttyUSB0/tty/ttyUSB0/device", interface + "/ttyUSB0");
  sys.Link("class/tty/ttyUSB0", interface + "/ttyUSB0/tty/ttyUSB0");
}

// ttyACM0: its device is the control interface, bound to cdc_acm, with the notification
// endpoint.
void Acm(const FakeSysfs& sys, const std::string& interval, const std::string& speed = "12",
         const std::string& bInterval = "10") {
  const std::string interface = kInterface;
  sys.Write(std::string(kUsbDevice) + "/speed", speed);
  sys.Endpoint(interface, "ep_83", "Interrupt", "in", interval, bInterval);
  sys.Directory("bus/usb/drivers/cdc_acm");
  sys.Link(interface + "/driver", "bus/usb/drivers/cdc_acm");
  sys.Directory(interface + "/tty/ttyACM0");
  sys.Link(interface + "/tty/ttyACM0/device", interface);
  sys.Link("class/tty/ttyACM0", interface + "/tty/ttyACM0");
}

// ttyS3 of a platform UART; without `driver`, a device that no driver has bound.
void Uart(const FakeSysfs& sys, bool driver) {
  const std::string device = "devices/platform/serial8250";
  sys.Directory(device + "/tty/ttyS3");
  if (driver) {
    sys.Directory("bus/platform/drivers/serial8250");
    sys.Link(device + "/driver", "bus/platform/drivers/serial8250");
  }
  sys.Link(device + "/tty/ttyS3/device", device);
  sys.Link("class/tty/ttyS3", device + "/tty/ttyS3");
}

struct FamilyCase {
  const char* name;
  std::function<void(const FakeSysfs&)> build;
  const char* tty;
  StatusFamily family;
  const char* driver;
  const char* label;
  std::int64_t periodNanoseconds;
  bool assumed = false;
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << c.name << " (" << c.tty << ")";
}

class PortFamilyTest : public testing::TestWithParam<FamilyCase> {};

TEST_P(PortFamilyTest, ReadsTheDriverAndTheStatusPeriod) {
  const FamilyCase& c = GetParam();
  const FakeSysfs sys;
  ASSERT_FALSE(sys.Root().empty());
  c.build(sys);
  const PortFamily family = DetectPortFamily(c.tty, sys.Root());
  EXPECT_EQ(family.family, c.family);
  EXPECT_EQ(family.driver, c.driver);
  EXPECT_EQ(family.label, c.label);
  EXPECT_EQ(family.statusPeriodNanoseconds, c.periodNanoseconds);
  EXPECT_EQ(family.periodAssumed, c.assumed);
}

constexpr std::int64_t kMs = 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    Trees, PortFamilyTest,
    testing::Values(
        FamilyCase{"Ch341", [](const FakeSysfs& s) { UsbSerial(s, "ch341-uart", "1ms"); },
                   "ttyUSB0", StatusFamily::kCached, "ch341-uart", "CH341", 1 * kMs},
        FamilyCase{"Pl2303", [](const FakeSysfs& s) { UsbSerial(s, "pl2303", "2ms"); }, "ttyUSB0",
                   StatusFamily::kCached, "pl2303", "PL2303", 2 * kMs},
        FamilyCase{"Pl2303ByBIntervalAtFullSpeed",
                   [](const FakeSysfs& s) { UsbSerial(s, "pl2303", "", true, "12", "0a"); },
                   "ttyUSB0", StatusFamily::kCached, "pl2303", "PL2303", 10 * kMs},
        FamilyCase{"Ch341ByBIntervalAtHighSpeed",
                   [](const FakeSysfs& s) { UsbSerial(s, "ch341-uart", "", true, "480", "04"); },
                   "ttyUSB0", StatusFamily::kCached, "ch341-uart", "CH341", 1 * kMs},
        FamilyCase{"AcmInTheInterfaceItself", [](const FakeSysfs& s) { Acm(s, "16ms"); }, "ttyACM0",
                   StatusFamily::kCached, "cdc_acm", "CDC-ACM", 16 * kMs},
        FamilyCase{"AcmInMicroseconds", [](const FakeSysfs& s) { Acm(s, "125us", "480", "01"); },
                   "ttyACM0", StatusFamily::kCached, "cdc_acm", "CDC-ACM", 125'000},
        FamilyCase{"Ftdi", [](const FakeSysfs& s) { UsbSerial(s, "ftdi_sio", "", false); },
                   "ttyUSB0", StatusFamily::kAsking, "ftdi_sio", "FTDI", 0},
        FamilyCase{"Cp210x", [](const FakeSysfs& s) { UsbSerial(s, "cp210x", "", false); },
                   "ttyUSB0", StatusFamily::kAsking, "cp210x", "CP210x", 0},
        FamilyCase{"Uart8250", [](const FakeSysfs& s) { Uart(s, true); }, "ttyS3",
                   StatusFamily::kDirect, "serial8250", "", 0},
        FamilyCase{"DeviceWithoutADriver", [](const FakeSysfs& s) { Uart(s, false); }, "ttyS3",
                   StatusFamily::kDirect, "", "", 0},
        FamilyCase{"UnknownUsbSerialDriver",
                   [](const FakeSysfs& s) { UsbSerial(s, "some_new_chip", "1ms"); }, "ttyUSB0",
                   StatusFamily::kDirect, "some_new_chip", "", 0},
        FamilyCase{"NoSuchTty", [](const FakeSysfs& s) { Uart(s, true); }, "ttyUSB7",
                   StatusFamily::kDirect, "", "", 0},
        FamilyCase{"PathInsteadOfAName", [](const FakeSysfs& s) { Uart(s, true); },
                   "../class/tty/ttyS3", StatusFamily::kDirect, "", "", 0},
        FamilyCase{"CachedWithoutAnInterruptEndpoint",
                   [](const FakeSysfs& s) { UsbSerial(s, "ch341-uart", "", false); }, "ttyUSB0",
                   StatusFamily::kCached, "ch341-uart", "CH341", kLongestStatusPeriodNanoseconds,
                   true},
        FamilyCase{"CachedWithAnOutInterruptOnly",
                   [](const FakeSysfs& s) {
                     UsbSerial(s, "pl2303", "", false);
                     s.Endpoint(kInterface, "ep_01", "Interrupt", "out", "1ms");
                   },
                   "ttyUSB0", StatusFamily::kCached, "pl2303", "PL2303",
                   kLongestStatusPeriodNanoseconds, true},
        FamilyCase{"CachedWithUnreadableIntervals",
                   [](const FakeSysfs& s) {
                     UsbSerial(s, "ch341-uart", "", false);
                     // Directories where the files should be: unreadable, root or not.
                     s.Write(std::string(kInterface) + "/ep_81/type", "Interrupt");
                     s.Write(std::string(kInterface) + "/ep_81/direction", "in");
                     s.Directory(std::string(kInterface) + "/ep_81/interval");
                     s.Directory(std::string(kInterface) + "/ep_81/bInterval");
                   },
                   "ttyUSB0", StatusFamily::kCached, "ch341-uart", "CH341",
                   kLongestStatusPeriodNanoseconds, true},
        FamilyCase{"CachedWithGarbledIntervals",
                   [](const FakeSysfs& s) { UsbSerial(s, "ch341-uart", "1 ms", true, "12", "zz"); },
                   "ttyUSB0", StatusFamily::kCached, "ch341-uart", "CH341",
                   kLongestStatusPeriodNanoseconds, true}),
    [](const testing::TestParamInfo<FamilyCase>& row) { return row.param.name; });

TEST(PortFamily, AMissingSysfsRootGivesADirectPort) {
  const PortFamily family = DetectPortFamily("ttyUSB0", "/nonexistent-vintrel-sysfs");
  EXPECT_EQ(family.family, StatusFamily::kDirect);
  EXPECT_TRUE(family.driver.empty());
}

}  // namespace
