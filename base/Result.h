// What a step gives: its value, or the reason it could not give one, with the message that says
// why. Header-only and free of every other part of the system, so that the format layer, the
// platform backends and the programs can all return it without depending on one another.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace base {

// The reason a step failed, in words for the program that reports it.
struct Failure {
    std::string message;
};

inline Failure Fail(std::string message) {
    return Failure{std::move(message)};
}

// A value of type T, or a reason of type Why. A Why other than Failure carries more than the
// message (a code a caller acts on, what was spent before the step gave up); it must have a
// `message` member all the same, so that every result can say why in words.
template <typename T = void, typename Why = Failure> class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Why why) : state_(std::in_place_index<1>, std::move(why)) {}

    bool Ok() const { return state_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    // The value; only of a result that is Ok.
    T& operator*() { return std::get<0>(state_); }
    const T& operator*() const { return std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    // The reason and its message; only of a result that is not Ok.
    const Why& Reason() const { return std::get<1>(state_); }
    const std::string& Message() const { return std::get<1>(state_).message; }

  private:
    std::variant<T, Why> state_;
};

template <typename Why> class [[nodiscard]] Result<void, Why> {
  public:
    Result() = default;
    Result(Why why) : failed_(true), why_(std::move(why)) {}

    bool Ok() const { return !failed_; }
    explicit operator bool() const { return Ok(); }
    const Why& Reason() const { return why_; }
    const std::string& Message() const { return why_.message; }

  private:
    bool failed_ = false;
    Why why_{};
};

} // namespace base
