#pragma once
// Checked floating-point operations. Arithmetic is done in long double (80-bit extended on
// x86-64) and rounded to double only when stored with StoreDouble. Each operation raises the
// error that an x87 with invalid-operation, division-by-zero and overflow unmasked would raise,
// so callers see the same failures on every processor. Underflow and precision loss are silent.
#include <cstdint>

// Natural logarithm: ln 0 raises EZeroDivide; a negative or NaN argument raises EInvalidOp.
long double Ln(long double x);

// a / b: x/0 with x != 0 raises EZeroDivide, 0/0 and NaN operands raise EInvalidOp, a result
// beyond the extended range raises EOverflow.
long double Divide(long double a, long double b);

// a + b: NaN operands or inf - inf raise EInvalidOp, a finite sum beyond the range EOverflow.
long double Add(long double a, long double b);

// Rounds to double; a finite value that becomes infinite raises EOverflow.
double StoreDouble(long double x);

// Nearest integer, halves to even (2.5 -> 2, 3.5 -> 4); NaN or outside int64 raises EInvalidOp.
std::int64_t Round(long double x);
