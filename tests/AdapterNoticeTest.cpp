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
  double a;
  double b;
  const char* notice;
};

void PrintTo(const NoticeCase& c, std::ostream* os) {
  *os << c.name;
}

class AdapterNoticeTest : public testing::TestWithParam<NoticeCase> {};

TEST_P(AdapterNoticeTest, SaysWhatTheAdapterCostsAReading) {
  const NoticeCase& c = GetParam();
  EXPECT_EQ(AdapterNotice(c.device, c.family, c.a, c.b), c.notice);
}

constexpr double kA = kDefaultCoefficientA;
constexpr double kB = kDefaultCoefficientB;

// With the default coefficients a 21 °C charge is 95,831 µs and 1 µs is 0.000215 °C: half of a
// 1 ms period is 0.11 °C, of 16 ms 1.7 °C, of 255 ms 27 °C.
INSTANTIATE_TEST_SUITE_P(
    Families, AdapterNoticeTest,
    testing::Values(
        NoticeCase{"Ch341", "/dev/ttyUSB0", Family(StatusFamily::kCached, "CH341", 1'000'000), kA,
                   kB,
                   "/dev/ttyUSB0: CH341, status every 1 ms: ±0.11 °C a reading at 21 °C; "
                   "average with --filter mean:N"},
        NoticeCase{"AcmSixteen", "/dev/ttyACM0",
                   Family(StatusFamily::kCached, "CDC-ACM", 16'000'000), kA, kB,
                   "/dev/ttyACM0: CDC-ACM, status every 16 ms: ±1.7 °C a reading at 21 °C; "
                   "average with --filter mean:N"},
        NoticeCase{"HighSpeedMicroseconds", "/dev/ttyACM1",
                   Family(StatusFamily::kCached, "CDC-ACM", 125'000), kA, kB,
                   "/dev/ttyACM1: CDC-ACM, status every 125 µs: ±0.01 °C a reading at 21 °C; "
                   "average with --filter mean:N"},
        NoticeCase{"PeriodAssumed", "/dev/ttyUSB1",
                   Family(StatusFamily::kCached, "PL2303", 255'000'000, true), kA, kB,
                   "/dev/ttyUSB1: PL2303, status period not readable, taken as 255 ms: ±27 °C a "
                   "reading at 21 °C; average with --filter mean:N"},
        NoticeCase{"OtherCoefficients", "/dev/ttyUSB0",
                   Family(StatusFamily::kCached, "CH341", 1'000'000), 3000.0, -250.0,
                   "/dev/ttyUSB0: CH341, status every 1 ms: ±0.19 °C a reading at 21 °C; "
                   "average with --filter mean:N"},
        NoticeCase{"TwentyOneOutOfReach", "/dev/ttyUSB0",
                   Family(StatusFamily::kCached, "CH341", 1'000'000), 2707.0, 30.0,
                   "/dev/ttyUSB0: CH341, status every 1 ms: ±500 µs of charge time a reading; "
                   "average with --filter mean:N"},
        NoticeCase{"Asking", "/dev/ttyUSB0", Family(StatusFamily::kAsking, "FTDI", 0), kA, kB,
                   "/dev/ttyUSB0: FTDI, each status query asks the adapter; the bound includes "
                   "its time"},
        NoticeCase{"Direct", "/dev/ttyS1", Family(StatusFamily::kDirect, "", 0), kA, kB, ""}),
    [](const testing::TestParamInfo<NoticeCase>& row) { return row.param.name; });

// The slope against a difference of the formula itself, at a few temperatures.
TEST(CelsiusPerMicrosecond, IsTheFormulasSlopeAtThatTemperature) {
  for (const double celsius : {-20.0, 0.0, 21.0, 60.0, 141.0}) {
    const double charge = std::exp(kA / (celsius - kB));
    const double step = charge * 1e-6;
    const double difference = (TemperatureFromCharge(charge - step, kA, kB) -
                               TemperatureFromCharge(charge + step, kA, kB)) /
                              (2.0 * step);
    EXPECT_NEAR(CelsiusPerMicrosecond(celsius, kA, kB), difference, std::abs(difference) * 1e-5)
        << celsius;
  }
  EXPECT_TRUE(std::isnan(CelsiusPerMicrosecond(21.0, kA, 21.0))) << "at B";
  EXPECT_TRUE(std::isnan(CelsiusPerMicrosecond(21.0, kA, 30.0))) << "below B";
}

}  // namespace
