// What vintrel measure says once about an adapter, and the slope of the formula behind its °C.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "measurement/MeasurementCycle.h"
#include "rtl/ProbeCoefficients.h"
#include "service/AdapterNotice.h"

namespace {

PortFamily Family(StatusFamily status, const char* label, std::int64_t period,
                  bool assumed = false) {
  PortFamily family;
  family.family = status;
  family.label = label;
  family.statusPeriodNanoseconds = period;
  family.periodAssumed = assumed;
  return family;
}

struct NoticeCase {
  const char* name;
  const char* device;
  PortFamily family;
  TemperatureModel model;
  const char* notice;
};

void PrintTo(const NoticeCase& c, std::ostream* os) {
  *os << c.name;
}

class AdapterNoticeTest : public testing::TestWithParam<NoticeCase> {};

TEST_P(AdapterNoticeTest, SaysWhatTheAdapterCostsAReading) {
  const NoticeCase& c = GetParam();
  EXPECT_EQ(AdapterNotice(c.device, c.family, c.model), c.notice);
}

constexpr TemperatureModel kDefaults{ModelKind::kRatio, kDefaultCoefficientA, kDefaultCoefficientB};
// A beta law whose 21 °C charge is the default ratio law's (95,831 µs, ln t = 11.470), with
// b = 1 / 3950 K: its slope there is b·T²/t = 0.000229 °C a µs, a sixteenth above the ratio's.
const TemperatureModel kBeta{ModelKind::kBeta, 1.0 / 294.15 - 11.470146 / 3950.0, 1.0 / 3950.0};

// With the default coefficients a 21 °C charge is 95,831 µs and 1 µs is 0.000215 °C: half of a
// 1 ms period is 0.11 °C, of 16 ms 1.7 °C, of 255 ms 27 °C.
INSTANTIATE_TEST_SUITE_P(
    Families, AdapterNoticeTest,
    testing::Values(
        NoticeCase{"Ch341", "/dev/ttyUSB0", Family(StatusFamily::kCached, "CH341", 1'000'000),
                   kDefaults,
                   "/dev/ttyUSB0: CH341, status every 1 ms: ±0.11 °C a reading at 21 °C; "
                   "average with --filter mean:N"},
        NoticeCase{"AcmSixteen", "/dev/ttyACM0",
                   Family(StatusFamily::kCached, "CDC-ACM", 16'000'000), kDefaults,
                   "/dev/ttyACM0: CDC-ACM, status every 16 ms: ±1.7 °C a reading at 21 °C; "
                   "average with --filter mean:N"},
        NoticeCase{"HighSpeedMicroseconds", "/dev/ttyACM1",
                   Family(StatusFamily::kCached, "CDC-ACM", 125'000), kDefaults,
                   "/dev/ttyACM1: CDC-ACM, status every 125 µs: ±0.01 °C a reading at 21 °C; "
                   "average with --filter mean:N"},
        NoticeCase{"PeriodAssumed", "/dev/ttyUSB1",
                   Family(StatusFamily::kCached, "PL2303", 255'000'000, true), kDefaults,
                   "/dev/ttyUSB1: PL2303, status period not readable, taken as 255 ms: ±27 °C a "
                   "reading at 21 °C; average with --filter mean:N"},
        NoticeCase{"OtherCoefficients", "/dev/ttyUSB0",
                   Family(StatusFamily::kCached, "CH341", 1'000'000),
                   TemperatureModel{ModelKind::kRatio, 3000.0, -250.0},
                   "/dev/ttyUSB0: CH341, status every 1 ms: ±0.19 °C a reading at 21 °C; "
                   "average with --filter mean:N"},
        NoticeCase{"TwentyOneOutOfReach", "/dev/ttyUSB0",
                   Family(StatusFamily::kCached, "CH341", 1'000'000),
                   TemperatureModel{ModelKind::kRatio, 2707.0, 30.0},
                   "/dev/ttyUSB0: CH341, status every 1 ms: ±500 µs of charge time a reading; "
                   "average with --filter mean:N"},
        NoticeCase{"BetaLaw", "/dev/ttyACM0", Family(StatusFamily::kCached, "CDC-ACM", 16'000'000),
                   kBeta,
                   "/dev/ttyACM0: CDC-ACM, status every 16 ms: ±1.8 °C a reading at 21 °C; "
                   "average with --filter mean:N"},
        NoticeCase{"Asking", "/dev/ttyUSB0", Family(StatusFamily::kAsking, "FTDI", 0), kDefaults,
                   "/dev/ttyUSB0: FTDI, each status query asks the adapter; the bound includes "
                   "its time"},
        NoticeCase{"Direct", "/dev/ttyS1", Family(StatusFamily::kDirect, "", 0), kDefaults, ""}),
    [](const testing::TestParamInfo<NoticeCase>& row) { return row.param.name; });

}  // namespace
