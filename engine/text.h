// A text built in a fixed buffer, without the heap; what does not fit is dropped.
#pragma once

#include <stdint.h>

template <int N>
class Text {
public:
    Text() { buf_[0] = 0; }

    Text& operator+=(const char* s) {
        while (*s && len_ < N - 1)
            buf_[len_++] = *s++;
        buf_[len_] = 0;
        return *this;
    }

    // Decimal, most significant digit first, "-" before a negative value.
    Text& appendInt(int32_t v) {
        if (v < 0) {
            *this += "-";
            return appendUnsigned(0u - static_cast<uint32_t>(v));
        }
        return appendUnsigned(static_cast<uint32_t>(v));
    }

    Text& appendUnsigned(uint32_t v) {
        char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10u);
            v /= 10u;
        } while (v);
        while (n > 0 && len_ < N - 1)
            buf_[len_++] = digits[--n];
        buf_[len_] = 0;
        return *this;
    }

    const char* c_str() const { return buf_; }
    int length() const { return len_; }

private:
    char buf_[N];
    int len_ = 0;
};
