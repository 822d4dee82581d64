// The families by driver come from what each driver's tiocmget does: ch341_tiocmget,
// pl2303_tiocmget, acm_tty_tiocmget and ark3116_tiocmget return the modem status that their
// interrupt callback stored; ftdi_tiocmget and cp210x_tiocmget send a control request to the
// chip and wait for its answer.
#include "platform/PortFamily.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct KnownDriver {
  const char* driver;
  StatusFamily family;
  const char* label;
};

constexpr KnownDriver kDrivers[] = {
    {"ch341-uart", StatusFamily::kCached, "CH341"}, {"pl2303", StatusFamily::kCached, "PL2303"},
    {"cdc_acm", StatusFamily::kCached, "CDC-ACM"},  {"ark3116", StatusFamily::kCached, "ARK3116"},
    {"ftdi_sio", StatusFamily::kAsking, "FTDI"},    {"cp210x", StatusFamily::kAsking, "CP210x"},
};

// The first line of a small sysfs file without its line end; none when it cannot be read.
std::optional<std::string> FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return std::nullopt;
  }
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) {
    line.pop_back();
  }
  return line;
}

std::optional<long long> Number(const std::string& text, int base) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || next != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// "1ms", "125us" as the kernel's endpoint attribute writes them.
std::optional<std::int64_t> IntervalNanoseconds(const std::string& text) {
  for (const auto& [unit, nanoseconds] :
       {std::pair<const char*, std::int64_t>{"ms", 1'000'000}, {"us", 1'000}}) {
    if (text.size() > 2 && text.ends_with(unit)) {
      const std::optional<long long> value = Number(text.substr(0, text.size() - 2), 10);
      if (value && *value > 0) {
        return *value * nanoseconds;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// bInterval of an interrupt endpoint: milliseconds at low and full speed, 125 µs × 2^(b-1) at
// high speed and above.
std::optional<std::int64_t> BIntervalNanoseconds(const std::string& text,
                                                 const std::optional<std::string>& speed) {
  const std::optional<long long> b = Number(text, 16);
  if (!b || *b < 1 || *b > 255) {
    return std::nullopt;
  }
  const std::optional<long long> mbits = speed ? Number(*speed, 10) : std::nullopt;
  if (mbits && *mbits >= 480) {
    return *b > 16 ? std::nullopt : std::optional<std::int64_t>(125'000LL << (*b - 1));
  }
  return *b * 1'000'000LL;
}

// The period of the interrupt-IN endpoint in `interface`, if one is there and readable.
std::optional<std::int64_t> StatusPeriod(const fs::path& interface) {
  std::error_code failed;
  std::vector<fs::path> endpoints;
  for (const auto& entry : fs::directory_iterator(interface, failed)) {
    if (entry.path().filename().string().starts_with("ep_")) {
      endpoints.push_back(entry.path());
    }
  }
  std::sort(endpoints.begin(), endpoints.end());
  const std::optional<std::string> speed = FirstLine(interface.parent_path() / "speed");
  for (const fs::path& endpoint : endpoints) {
    if (FirstLine(endpoint / "type") != "Interrupt" || FirstLine(endpoint / "direction") != "in") {
      continue;
    }
    if (const std::optional<std::string> interval = FirstLine(endpoint / "interval")) {
      if (const std::optional<std::int64_t> ns = IntervalNanoseconds(*interval)) {
        return ns;
      }
    }
    if (const std::optional<std::string> b = FirstLine(endpoint / "bInterval")) {
      if (const std::optional<std::int64_t> ns = BIntervalNanoseconds(*b, speed)) {
        return ns;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

PortFamily FamilyOfDriver(const std::string& driver) {
  PortFamily family;
  family.driver = driver;
  for (const KnownDriver& known : kDrivers) {
    if (driver == known.driver) {
      family.family = known.family;
      family.label = known.label;
    }
  }
  return family;
}

PortFamily DetectPortFamily(const std::string& ttyName, const std::string& sysfsRoot) {
  if (ttyName.empty() || ttyName.find('/') != std::string::npos || ttyName == "." ||
      ttyName == "..") {
    return {};
  }
  std::error_code failed;
  const fs::path device =
      fs::canonical(fs::path(sysfsRoot) / "class" / "tty" / ttyName / "device", failed);
  if (failed) {
    return {};
  }
  const fs::path driver = fs::read_symlink(device / "driver", failed);
  if (failed) {
    return {};
  }
  PortFamily family = FamilyOfDriver(driver.filename().string());
  if (family.family != StatusFamily::kCached) {
    return family;
  }
  // A CDC-ACM tty's device is its control interface; a usb-serial port sits in its interface.
  const fs::path interface = family.driver == "cdc_acm" ? device : device.parent_path();
  if (const std::optional<std::int64_t> period = StatusPeriod(interface)) {
    family.statusPeriodNanoseconds = *period;
  } else {
    family.statusPeriodNanoseconds = kLongestStatusPeriodNanoseconds;
    family.periodAssumed = true;
  }
  return family;
}
