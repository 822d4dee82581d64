#include "rtl/FloatMath.h"

#include <cmath>

#include "rtl/Errors.h"

// Each operation checks its operands before computing and its result after, so the outcome is
// decided by the values alone and not by the FPU's exception masks or flags.

long double Ln(long double x) {
  if (std::isnan(x) || x < 0) {
    throw EInvalidOp();
  }
  if (x == 0) {
    throw EZeroDivide();
  }
  return std::log(x);
}

long double Divide(long double a, long double b) {
  if (std::isnan(a) || std::isnan(b)) {
    throw EInvalidOp();
  }
  if (b == 0) {
    if (a == 0) {
      throw EInvalidOp();
    }
    throw EZeroDivide();
  }
  if (std::isinf(a) && std::isinf(b)) {
    throw EInvalidOp();
  }
  const long double quotient = a / b;
  if (std::isinf(quotient) && std::isfinite(a)) {
    throw EOverflow();
  }
  return quotient;
}

long double Add(long double a, long double b) {
  if (std::isnan(a) || std::isnan(b)) {
    throw EInvalidOp();
  }
  if (std::isinf(a) && std::isinf(b) && std::signbit(a) != std::signbit(b)) {
    throw EInvalidOp();
  }
  const long double sum = a + b;
  if (std::isinf(sum) && std::isfinite(a) && std::isfinite(b)) {
    throw EOverflow();
  }
  return sum;
}

double StoreDouble(long double x) {
  const double stored = static_cast<double>(x);
  if (std::isinf(stored) && std::isfinite(x)) {
    throw EOverflow();
  }
  return stored;
}

// Rounds with floor and an exact comparison of the fraction, both independent of the FPU's
// rounding mode. Every long double in [-2^63, 2^63) has an exactly representable fraction, and
// one that rounds to 2^63 (such as 2^63 - 0.5) is rejected after rounding.
std::int64_t Round(long double x) {
  constexpr long double kTwoTo63 = 9223372036854775808.0L;
  if (std::isnan(x) || x < -kTwoTo63 || x >= kTwoTo63) {
    throw EInvalidOp();
  }
  long double whole = std::floor(x);
  const long double fraction = x - whole;
  if (fraction > 0.5L || (fraction == 0.5L && std::fmod(whole, 2.0L) != 0)) {
    whole += 1;
  }
  if (whole >= kTwoTo63) {
    throw EInvalidOp();
  }
  return static_cast<std::int64_t>(whole);
}
