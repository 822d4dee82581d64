#include <gtest/gtest.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <ostream>
#include <string>
#include <typeinfo>

#include "rtl/Errors.h"
#include "rtl/FloatMath.h"

namespace {

constexpr long double kNan = std::numeric_limits<long double>::quiet_NaN();
constexpr long double kInf = std::numeric_limits<long double>::infinity();
constexpr long double kTwoTo63 = 9223372036854775808.0L;

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---- Errors ----

struct ErrorCase {
  const char* name;
  void (*operation)();
  const std::type_info* error;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name << " raises \"" << c.message << "\"";
}

class FloatErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FloatErrorTest, RaisesTheErrorWithItsText) {
  const ErrorCase& c = GetParam();
  try {
    c.operation();
    ADD_FAILURE() << "no error";
  } catch (const EMathError& e) {
    EXPECT_TRUE(typeid(e) == *c.error) << "raised " << typeid(e).name();
    EXPECT_EQ(e.Message(), c.message);
  }
}

const char* const kZeroDivide = "Floating point division by zero";
const char* const kInvalid = "Invalid floating point operation";
const char* const kOverflow = "Floating point overflow";

INSTANTIATE_TEST_SUITE_P(
    Logarithm, FloatErrorTest,
    ::testing::Values(ErrorCase{"OfZero", [] { Ln(0.0L); }, &typeid(EZeroDivide), kZeroDivide},
                      ErrorCase{"OfNegativeZero", [] { Ln(-0.0L); }, &typeid(EZeroDivide),
                                kZeroDivide},
                      ErrorCase{"OfNegative", [] { Ln(-1.0L); }, &typeid(EInvalidOp), kInvalid},
                      ErrorCase{"OfNan", [] { Ln(kNan); }, &typeid(EInvalidOp), kInvalid}),
    CaseName<ErrorCase>);

INSTANTIATE_TEST_SUITE_P(
    Division, FloatErrorTest,
    ::testing::Values(
        ErrorCase{"ByZero", [] { Divide(1.0L, 0.0L); }, &typeid(EZeroDivide), kZeroDivide},
        ErrorCase{"InfinityByZero", [] { Divide(kInf, -0.0L); }, &typeid(EZeroDivide), kZeroDivide},
        ErrorCase{"ZeroByZero", [] { Divide(0.0L, 0.0L); }, &typeid(EInvalidOp), kInvalid},
        ErrorCase{"NanByZero", [] { Divide(kNan, 0.0L); }, &typeid(EInvalidOp), kInvalid},
        ErrorCase{"NanOperand", [] { Divide(1.0L, kNan); }, &typeid(EInvalidOp), kInvalid},
        ErrorCase{"InfinityByInfinity", [] { Divide(kInf, -kInf); }, &typeid(EInvalidOp), kInvalid},
        ErrorCase{"QuotientTooLarge", [] { Divide(LDBL_MAX, 0.5L); }, &typeid(EOverflow),
                  kOverflow}),
    CaseName<ErrorCase>);

INSTANTIATE_TEST_SUITE_P(Addition, FloatErrorTest,
                         ::testing::Values(ErrorCase{"NanOperand", [] { Add(kNan, 1.0L); },
                                                     &typeid(EInvalidOp), kInvalid},
                                           ErrorCase{"OppositeInfinities", [] { Add(kInf, -kInf); },
                                                     &typeid(EInvalidOp), kInvalid},
                                           ErrorCase{"SumTooLarge", [] { Add(LDBL_MAX, LDBL_MAX); },
                                                     &typeid(EOverflow), kOverflow}),
                         CaseName<ErrorCase>);

INSTANTIATE_TEST_SUITE_P(
    Storing, FloatErrorTest,
    ::testing::Values(ErrorCase{"BeyondDouble", [] { StoreDouble(1e400L); }, &typeid(EOverflow),
                                kOverflow},
                      ErrorCase{"TieAboveLargestDouble",
                                [] { StoreDouble(static_cast<long double>(DBL_MAX) + 0x1p970L); },
                                &typeid(EOverflow), kOverflow}),
    CaseName<ErrorCase>);

INSTANTIATE_TEST_SUITE_P(
    Rounding, FloatErrorTest,
    ::testing::Values(ErrorCase{"Nan", [] { Round(kNan); }, &typeid(EInvalidOp), kInvalid},
                      ErrorCase{"Huge", [] { Round(1e30L); }, &typeid(EInvalidOp), kInvalid},
                      ErrorCase{"TwoTo63", [] { Round(kTwoTo63); }, &typeid(EInvalidOp), kInvalid},
                      ErrorCase{"HalfBelowTwoTo63RoundsOut", [] { Round(kTwoTo63 - 0.5L); },
                                &typeid(EInvalidOp), kInvalid},
                      ErrorCase{"BelowSmallestInt64", [] { Round(-kTwoTo63 - 1.0L); },
                                &typeid(EInvalidOp), kInvalid}),
    CaseName<ErrorCase>);

// ---- Results that are not errors ----

struct ValueCase {
  const char* name;
  long double (*operation)();
  long double expected;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.name << " -> " << std::setprecision(21) << c.expected;
}

class FloatValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FloatValueTest, GivesTheIeeeResult) {
  const ValueCase& c = GetParam();
  const long double result = c.operation();
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(result)) << result;
  } else {
    EXPECT_EQ(result, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Finite, FloatValueTest,
    ::testing::Values(ValueCase{"LnOfOne", [] { return Ln(1.0L); }, 0.0L},
                      ValueCase{"DivideExact", [] { return Divide(-3.0L, 2.0L); }, -1.5L},
                      ValueCase{"DivideByInfinity", [] { return Divide(1.0L, kInf); }, 0.0L},
                      ValueCase{"AddBeyondDouble", [] { return Add(1e308L, 1e308L); }, 2e308L},
                      ValueCase{"StoreRoundsDownToLargestDouble",
                                []() -> long double {
                                  return StoreDouble(static_cast<long double>(DBL_MAX) + 0x1p969L);
                                },
                                DBL_MAX}),
    CaseName<ValueCase>);

INSTANTIATE_TEST_SUITE_P(
    NotFinite, FloatValueTest,
    ::testing::Values(
        ValueCase{"LnOfInfinity", [] { return Ln(kInf); }, kInf},
        ValueCase{"InfinityDividedByFinite", [] { return Divide(kInf, 2.0L); }, kInf},
        ValueCase{"InfinityPlusFinite", [] { return Add(kInf, LDBL_MAX); }, kInf},
        ValueCase{"InfinityPlusInfinity", [] { return Add(-kInf, -kInf); }, -kInf},
        ValueCase{"StoreInfinity", []() -> long double { return StoreDouble(kInf); }, kInf},
        ValueCase{"StoreNan", []() -> long double { return StoreDouble(kNan); }, kNan}),
    CaseName<ValueCase>);

// ---- Rounding to integers ----

struct RoundCase {
  const char* name;
  long double value;
  std::int64_t expected;
};

void PrintTo(const RoundCase& c, std::ostream* os) {
  *os << c.name << ": Round(" << std::setprecision(21) << c.value << ") -> " << c.expected;
}

class RoundTest : public ::testing::TestWithParam<RoundCase> {};

// The result is the same whatever rounding mode the FPU is left in.
TEST_P(RoundTest, RoundsHalvesToEvenInEveryMode) {
  const RoundCase& c = GetParam();
  const int saved = std::fegetround();
  for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    const std::int64_t result = Round(c.value);
    std::fesetround(saved);
    EXPECT_EQ(result, c.expected) << "rounding mode " << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Halves, RoundTest,
    ::testing::Values(RoundCase{"TwoAndAHalf", 2.5L, 2}, RoundCase{"ThreeAndAHalf", 3.5L, 4},
                      RoundCase{"NegativeTwoAndAHalf", -2.5L, -2},
                      RoundCase{"NegativeThreeAndAHalf", -3.5L, -4},
                      RoundCase{"NegativeHalf", -0.5L, 0},
                      RoundCase{"HalfNearLimit", 9223372036854775806.5L, INT64_MAX - 1}),
    CaseName<RoundCase>);

INSTANTIATE_TEST_SUITE_P(NotHalves, RoundTest,
                         ::testing::Values(RoundCase{"JustBelowHalf", 2.4999999999L, 2},
                                           RoundCase{"JustAboveHalf", 2.5000000001L, 3},
                                           RoundCase{"NegativeJustAboveHalf", -2.5000000001L, -3},
                                           RoundCase{"LargestInt64", 9223372036854775807.0L,
                                                     INT64_MAX},
                                           RoundCase{"SmallestInt64", -kTwoTo63, INT64_MIN}),
                         CaseName<RoundCase>);

}  // namespace
