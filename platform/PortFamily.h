#pragma once
// How a port's modem status reaches the program, which decides what a status query's answer
// says about the moment the line changed.
//
// kDirect: the query reads the line itself (a UART such as the 8250 family, a pseudo-terminal,
// a driver not known here): the answer is the line at the query.
// kCached: the driver answers from a copy that the adapter's interrupt-IN packet refreshes, one
// every status period (CH340/CH341, PL2303, CDC-ACM, ARK3116): a query is fast, but the line it
// reports may be up to one period old, so an edge is seen up to a period late.
// kAsking: every query asks the chip over USB (FTDI, CP210x) and takes about a millisecond; the
// line is read during the query, which the charge's bound already covers.
//
// The family of a real tty is read from sysfs: the driver bound to the tty's device, and for a
// cached family the period of the USB interface's interrupt-IN endpoint. NOTE: what sysfs says
// is taken as it is; a driver not in the table below is taken as direct, which is right for a
// UART and wrong for a USB driver that caches without being known here.
#include <cstdint>
#include <string>

enum class StatusFamily { kDirect, kCached, kAsking };

// A cached family whose period cannot be read is taken at the longest period a full-speed
// interrupt endpoint can have (bInterval 255 ms), so its bound is never too short.
inline constexpr std::int64_t kLongestStatusPeriodNanoseconds = 255'000'000;

struct PortFamily {
  StatusFamily family = StatusFamily::kDirect;
  std::string driver;  // the kernel driver's name ("ch341-uart"); empty when none was read
  std::string label;   // the adapter as a user knows it ("CH341"); empty for a direct port
  std::int64_t statusPeriodNanoseconds = 0;  // kCached: how often the status is refreshed
  bool periodAssumed = false;  // kCached: the period was not readable; it is the longest
};

// The family that the kernel driver named `driver` gives (kDirect for a driver not known here),
// without a period.
PortFamily FamilyOfDriver(const std::string& driver);

// The family of the tty `ttyName` ("ttyUSB0", "ttyACM0") under the sysfs tree at `sysfsRoot`:
// the driver that `class/tty/NAME/device/driver` links to, and for a cached family the interval
// of the interrupt-IN endpoint (an `ep_XX` directory whose `type` is "Interrupt" and `direction`
// "in") of the USB interface: the device itself for CDC-ACM (the tty's device is the interface),
// its parent for a usb-serial port (ttyUSB). The interval is read from `interval` ("1ms",
// "125us"), else from `bInterval` (hex) with the device's `speed` (480 and more: 125 µs ×
// 2^(bInterval-1), else milliseconds). Nothing here fails: a tty that is not there, has no
// device or no driver is kDirect, and a cached family without a readable endpoint gets
// kLongestStatusPeriodNanoseconds with `periodAssumed`.
PortFamily DetectPortFamily(const std::string& ttyName, const std::string& sysfsRoot = "/sys");
