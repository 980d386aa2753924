// Reading a fuzzer's bytes as fixed-size little-endian fields. Past the end every field reads as
// zero, so any input, however short, describes a whole case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T> T Take() {
        static_assert(std::is_trivially_copyable_v<T>);
        unsigned char bytes[sizeof(T)] = {};
        const std::size_t n = Left() < sizeof(T) ? Left() : sizeof(T);
        if (n > 0) {
            std::memcpy(bytes, data_ + at_, n);
        }
        at_ += n;
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    void TakeBytes(void* out, std::size_t count) {
        auto* to = static_cast<unsigned char*>(out);
        for (std::size_t i = 0; i < count; ++i) {
            to[i] = Take<std::uint8_t>();
        }
    }

    std::size_t Left() const { return size_ - at_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A property every input must keep; its violation is a finding, reported as a crash.
#define FUZZ_REQUIRE(condition)                                                                              \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: requirement failed: %s\n", __FILE__, __LINE__, #condition);         \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

} // namespace fuzz
