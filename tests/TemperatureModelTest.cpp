// The temperature laws: the ratio law to the last bit of the window's formula, the beta law on
// the simulated thermistor whose physics it describes, each law's inverse and slope against its
// own conversion, the failures, the names, and the units.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "measurement/MeasurementCycle.h"
#include "model/TemperatureModel.h"
#include "model/TemperatureUnit.h"
#include "platform/SimulatedProbe.h"
#include "rtl/Errors.h"

namespace {

// The beta law of the simulated thermistor: ln t = ln(R25 C k) + β (1/T - 1/298.15 K) with t in
// µs and k = ln(1 / (1 - threshold)), so 1/T = 1/298.15 K + (ln t - ln(R25 C k)) / β.
TemperatureModel SimulatorBeta() {
  const double k = std::log(1.0 / (1.0 - ThermistorThreshold()));
  const double lnScale = std::log(kThermistorOhmsAt25 * kThermistorFarads * k * 1e6);
  return {ModelKind::kBeta, 1.0 / 298.15 - lnScale / kThermistorBetaKelvin,
          1.0 / kThermistorBetaKelvin, 0.0};
}

std::string Describe(const TemperatureModel& model) {
  return std::string(ModelKindName(model.kind)) + " a=" + std::to_string(model.a) +
         " b=" + std::to_string(model.b) + " c=" + std::to_string(model.c);
}

struct RatioRow {
  const char* name;
  double a;
  double b;
  double charge;
};
std::ostream& operator<<(std::ostream& os, const RatioRow& row) {
  return os << row.name;
}

class TheRatioLaw : public testing::TestWithParam<RatioRow> {};

// The same double as the window's formula, or the same failure message where it raises.
TEST_P(TheRatioLaw, GivesTheWindowsValueOrItsFailure) {
  const RatioRow& row = GetParam();
  const Result<double> got =
      TemperatureOfCharge({ModelKind::kRatio, row.a, row.b, 0.0}, row.charge);
  try {
    const double expected = TemperatureFromCharge(row.charge, row.a, row.b);
    ASSERT_TRUE(got) << got.Message();
    EXPECT_EQ(*got, expected);
  } catch (const Exception& error) {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.Message(), error.Message());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TheRatioLaw,
    testing::Values(RatioRow{"RoomTemperature", 2707.0, -215.0, 95'831.25},
                    RatioRow{"HotProbe", 2707.0, -215.0, 5'400.5},
                    RatioRow{"FittedCoefficients", 2706.73367, -214.97876, 220'689.07},
                    RatioRow{"BelowOneMicrosecond", 2707.0, -215.0, 0.5},
                    RatioRow{"OneMicrosecondDividesByZero", 2707.0, -215.0, 1.0},
                    RatioRow{"ZeroCharge", 2707.0, -215.0, 0.0},
                    RatioRow{"NegativeCharge", 2707.0, -215.0, -3.0},
                    RatioRow{"OverflowingA", 1e308, 1e308, 1.5}),
    [](const testing::TestParamInfo<RatioRow>& row) { return std::string(row.param.name); });

// The beta law with the simulated thermistor's constants reads its charge times back exactly.
TEST(TheBetaLaw, ReadsTheSimulatedThermistorBackOverItsWholeRange) {
  const TemperatureModel model = SimulatorBeta();
  for (const double celsius : {-40.0, -20.0, 0.0, 25.0, 60.0, 100.0, 150.0}) {
    const Result<double> got = TemperatureOfCharge(model, ThermistorChargeMicroseconds(celsius));
    ASSERT_TRUE(got) << got.Message();
    EXPECT_NEAR(*got, celsius, 1e-9) << celsius;
  }
}

struct LawRow {
  const char* name;
  TemperatureModel model;
  std::vector<double> temperatures;
};
std::ostream& operator<<(std::ostream& os, const LawRow& row) {
  return os << row.name << ": " << Describe(row.model);
}

class EachLaw : public testing::TestWithParam<LawRow> {};

// The inverse gives the charge time that converts back to the temperature, and the slope is the
// conversion's own derivative there.
TEST_P(EachLaw, InvertsItsConversionAndGivesItsSlope) {
  const LawRow& row = GetParam();
  for (const double celsius : row.temperatures) {
    const Result<double> charge = ChargeOfTemperature(row.model, celsius);
    ASSERT_TRUE(charge) << celsius << ": " << charge.Message();
    const Result<double> back = TemperatureOfCharge(row.model, *charge);
    ASSERT_TRUE(back) << back.Message();
    EXPECT_NEAR(*back, celsius, 1e-9 * (1.0 + std::abs(celsius))) << celsius;

    const double step = *charge * 1e-6;
    const Result<double> above = TemperatureOfCharge(row.model, *charge + step);
    const Result<double> below = TemperatureOfCharge(row.model, *charge - step);
    ASSERT_TRUE(above && below);
    const double numeric = (*above - *below) / (2.0 * step);
    const Result<double> slope = SlopeAtTemperature(row.model, celsius);
    ASSERT_TRUE(slope) << slope.Message();
    EXPECT_NEAR(*slope, numeric, std::abs(numeric) * 1e-5) << celsius;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EachLaw,
    testing::Values(
        LawRow{"RatioDefaults", {}, {-20.0, 0.0, 21.0, 100.0, 500.0}},
        LawRow{"RatioNegativeA", {ModelKind::kRatio, -150.0, 40.0, 0.0}, {0.0, 20.0, 30.0}},
        LawRow{"BetaOfTheSimulator", SimulatorBeta(), {-20.0, 0.0, 25.0, 60.0, 100.0}},
        // c of a real thermistor's fit: both signs; the negative one has three real roots, of
        // which the law's own is the one where it rises with b.
        LawRow{"SteinhartHartPositiveC",
               {ModelKind::kSteinhartHart, 5.0e-4, 2.4e-4, 1.2e-7},
               {-20.0, 0.0, 25.0, 60.0, 100.0}},
        LawRow{"SteinhartHartNegativeC",
               {ModelKind::kSteinhartHart, 4.0e-4, 2.7e-4, -1.0e-7},
               {-20.0, 0.0, 25.0, 60.0, 100.0}},
        LawRow{"SteinhartHartTinyC",
               {ModelKind::kSteinhartHart, 4.98e-4, 2.53e-4, 1e-15},
               {-20.0, 25.0, 100.0}}),
    [](const testing::TestParamInfo<LawRow>& row) { return std::string(row.param.name); });

// What other work asks of a law: how many °C one millisecond of charge time is at 21 °C. The
// default ratio law there: dT/dt = -(T - B)^2 / (A t), t = exp(A / (T - B)).
TEST(TheSlope, OfTheDefaultRatioLawAt21IsItsClosedForm) {
  const double charge = std::exp(2707.0 / 236.0);
  const Result<double> slope = SlopeAtTemperature({}, 21.0);
  ASSERT_TRUE(slope) << slope.Message();
  EXPECT_NEAR(*slope * 1000.0, -236.0 * 236.0 / (2707.0 * charge) * 1000.0, 1e-12);
  EXPECT_NEAR(*slope * 1000.0, -0.2146, 0.0005);
}

struct FailureRow {
  const char* name;
  TemperatureModel model;
  enum { kConvert, kInvert } what;
  double value;  // a charge time or a temperature
  const char* named;
};
std::ostream& operator<<(std::ostream& os, const FailureRow& row) {
  return os << row.name;
}

class AFailure : public testing::TestWithParam<FailureRow> {};

TEST_P(AFailure, SaysWhyTheLawGivesNoValue) {
  const FailureRow& row = GetParam();
  const Result<double> got = row.what == FailureRow::kConvert
                                 ? TemperatureOfCharge(row.model, row.value)
                                 : ChargeOfTemperature(row.model, row.value);
  ASSERT_FALSE(got) << *got;
  EXPECT_NE(got.Message().find(row.named), std::string::npos) << got.Message();
  if (row.what == FailureRow::kInvert) {
    const Result<double> slope = SlopeAtTemperature(row.model, row.value);
    ASSERT_FALSE(slope) << *slope;
    EXPECT_EQ(slope.Message(), got.Message());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AFailure,
    testing::Values(
        FailureRow{"BetaNegativeReciprocal",
                   {ModelKind::kBeta, -1.0, 1e-4, 0.0},
                   FailureRow::kConvert,
                   95'000.0,
                   "no temperature above absolute zero"},
        FailureRow{"BetaZeroCharge", SimulatorBeta(), FailureRow::kConvert, 0.0, "above 0"},
        FailureRow{"SteinhartHartInfiniteCharge",
                   {ModelKind::kSteinhartHart, 5e-4, 2.4e-4, 1e-7},
                   FailureRow::kConvert,
                   INFINITY,
                   "finite"},
        FailureRow{"BetaReciprocalTooSmallForADouble",
                   {ModelKind::kBeta, 1e-320, 0.0, 0.0},
                   FailureRow::kConvert,
                   100.0,
                   "beyond the range of a double"},
        FailureRow{"RatioAtB", {}, FailureRow::kInvert, -215.0, "T = B"},
        FailureRow{"RatioChargeBeyondADouble", {}, FailureRow::kInvert, -214.0, "beyond the range"},
        FailureRow{"BetaBelowAbsoluteZero", SimulatorBeta(), FailureRow::kInvert, -300.0,
                   "not above absolute zero"},
        FailureRow{
            "BetaFlat", {ModelKind::kBeta, 3e-3, 0.0, 0.0}, FailureRow::kInvert, 20.0, "b = 0"},
        // a + b L + c L^3 with b > 0 > c falls again beyond its peak: 1/(T + 273.15) above the
        // peak is reached by no charge time where the law rises.
        FailureRow{"SteinhartHartBeyondItsPeak",
                   {ModelKind::kSteinhartHart, 0.0, 3e-4, -1e-6},
                   FailureRow::kInvert,
                   -270.0,
                   "not monotonic"}),
    [](const testing::TestParamInfo<FailureRow>& row) { return std::string(row.param.name); });

TEST(ModelNames, ReadBackAsWrittenAndAnotherIsRefusedNamingTheThree) {
  for (const ModelKind kind : {ModelKind::kRatio, ModelKind::kBeta, ModelKind::kSteinhartHart}) {
    const Result<ModelKind> parsed = ParseModelKind(ModelKindName(kind));
    ASSERT_TRUE(parsed) << parsed.Message();
    EXPECT_EQ(*parsed, kind);
  }
  EXPECT_EQ(CoefficientCount(ModelKind::kRatio), 2u);
  EXPECT_EQ(CoefficientCount(ModelKind::kBeta), 2u);
  EXPECT_EQ(CoefficientCount(ModelKind::kSteinhartHart), 3u);
  const Result<ModelKind> bad = ParseModelKind("Beta\x1b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Message(), "'Beta\\x1B' is not one of ratio, beta, steinhart-hart");
}

struct UnitRow {
  const char* text;
  TemperatureUnit unit;
  const char* symbol;
  const char* key;
  double celsius;
  double expected;
};
std::ostream& operator<<(std::ostream& os, const UnitRow& row) {
  return os << row.text << " " << row.celsius;
}

class AUnit : public testing::TestWithParam<UnitRow> {};

TEST_P(AUnit, IsReadNamedAndConvertedTo) {
  const UnitRow& row = GetParam();
  const Result<TemperatureUnit> parsed = ParseTemperatureUnit(row.text);
  ASSERT_TRUE(parsed) << parsed.Message();
  EXPECT_EQ(*parsed, row.unit);
  EXPECT_STREQ(UnitSymbol(row.unit), row.symbol);
  EXPECT_STREQ(UnitKey(row.unit), row.key);
  EXPECT_DOUBLE_EQ(FromCelsius(row.celsius, row.unit), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AUnit,
    testing::Values(UnitRow{"C", TemperatureUnit::kCelsius, "°C", "temperature_c", 21.5, 21.5},
                    UnitRow{"F", TemperatureUnit::kFahrenheit, "°F", "temperature_f", 100.0, 212.0},
                    UnitRow{"f", TemperatureUnit::kFahrenheit, "°F", "temperature_f", -40.0, -40.0},
                    UnitRow{"K", TemperatureUnit::kKelvin, "K", "temperature_k", 0.0, 273.15},
                    UnitRow{"k", TemperatureUnit::kKelvin, "K", "temperature_k", -273.15, 0.0}));

TEST(AUnit, OtherThanCFOrKIsRefusedNamingTheText) {
  const Result<TemperatureUnit> bad = ParseTemperatureUnit("celsius");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Message(), "'celsius' is not one of C, F, K");
}

}  // namespace
