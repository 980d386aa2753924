// Sums and products of numbers that come from outside (a capture, a drive's answers, a table): each
// is checked before it is used, and one that does not fit its type is no value at all, never a
// wrapped or clamped one. The caller says what that means (a refusal that names the field, or a
// range that lies past anything a read can reach).
#pragma once

#include <optional>
#include <type_traits>

namespace platform {

template <typename T> std::optional<T> CheckedAdd(T a, T b) {
    static_assert(std::is_integral_v<T>);
    T sum{};
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

template <typename T> std::optional<T> CheckedMul(T a, T b) {
    static_assert(std::is_integral_v<T>);
    T product{};
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::nullopt;
    }
    return product;
}

} // namespace platform
