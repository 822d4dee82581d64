#pragma once
// The run-time library's errors. Every error the program shows to the user is an Exception:
// its message() is the text the error box shows (without the full stop the box may add).
// Floating-point errors come from the checked operations in FloatMath.h, never from hardware
// traps: the program leaves the FPU's exceptions masked and tests results instead.
#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message), message_(message) {}
  // The whole message, also one that holds a NUL byte (what() ends at the first).
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// A text that is not a number: "'%s' is not a valid floating point value".
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class EMathError : public Exception {
 public:
  using Exception::Exception;
};

// "Floating point division by zero": ln 0, or a finite non-zero number divided by zero.
class EZeroDivide : public EMathError {
 public:
  EZeroDivide() : EMathError("Floating point division by zero") {}
};

// "Invalid floating point operation": ln of a negative number or NaN, 0/0, a real too large
// for a 64-bit integer.
class EInvalidOp : public EMathError {
 public:
  EInvalidOp() : EMathError("Invalid floating point operation") {}
};

// "Floating point overflow": a result too large for its destination type.
class EOverflow : public EMathError {
 public:
  EOverflow() : EMathError("Floating point overflow") {}
};
