#pragma once
// What a step above platform/ gives back: its value, or its failure as the user will read it
// (what failed, why, what to do). Every step that can fail returns one, and the compiler refuses
// a caller that drops it ([[nodiscard]]), so a failure is never lost on the way. platform/ keeps
// returning 0 or the errno of the failing call; the step above it turns that errno into words.
//
// A Result holds exactly one of the two. Reading the value of a failure, or the message of a
// success, is a programming error (std::bad_variant_access, or an empty message for Result<>).
#include <optional>
#include <string>
#include <utility>
#include <variant>

struct Failure {
  std::string message;
};

template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  const std::string& Message() const { return std::get<1>(state_).message; }
  Failure TakeFailure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

// A step that gives nothing back but can fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit

  bool Ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return Ok(); }

  const std::string& Message() const {
    static const std::string none;
    return failure_ ? failure_->message : none;
  }
  Failure TakeFailure() && { return std::move(*failure_); }

 private:
  std::optional<Failure> failure_;
};
