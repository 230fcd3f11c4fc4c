// Byte streams for machine snapshots: fixed-width little-endian fields
// appended to a vector, and read back with every length checked. A reader
// that runs short or meets a value out of range stays failed, so a caller
// checks once at the end.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "snapshots are written in the host's little-endian order");

class StateWriter {
public:
    explicit StateWriter(std::vector<uint8_t>& out) : out_(out) {}

    template <class T>
    void put(T v) {
        static_assert(std::is_arithmetic<T>::value || std::is_enum<T>::value, "plain values only");
        bytes(&v, sizeof v);
    }
    void flag(bool b) { put<uint8_t>(b ? 1 : 0); }
    void bytes(const void* data, size_t size) {
        if (size == 0)
            return;
        const size_t at = out_.size();
        out_.resize(at + size);
        memcpy(out_.data() + at, data, size);
    }
    size_t size() const { return out_.size(); }

private:
    std::vector<uint8_t>& out_;
};

class StateReader {
public:
    StateReader(const uint8_t* data, size_t size) : p_(data), left_(size) {}

    template <class T>
    T get() {
        T v{};
        bytes(&v, sizeof v);
        return v;
    }
    template <class T>
    void get(T& v) {
        v = get<T>();
    }
    bool flag() {
        const uint8_t b = get<uint8_t>();
        if (b > 1)
            fail("a flag is neither 0 nor 1");
        return b == 1;
    }
    void bytes(void* out, size_t size) {
        if (!ok() || size > left_) {
            fail("the snapshot ends early");
            if (size != 0)  // an empty vector's data() may be null
                memset(out, 0, size);
            return;
        }
        if (size != 0)
            memcpy(out, p_, size);
        p_ += size;
        left_ -= size;
    }
    // Where the next bytes are, `size` of them skipped (nullptr when fewer
    // are left).
    const uint8_t* take(size_t size) {
        if (!ok() || size > left_) {
            fail("the snapshot ends early");
            return nullptr;
        }
        const uint8_t* at = p_;
        p_ += size;
        left_ -= size;
        return at;
    }
    // A value out of range, or anything else that makes the snapshot unusable.
    void fail(const std::string& why) {
        if (error_.empty())
            error_ = why;
    }
    bool ok() const { return error_.empty(); }
    size_t left() const { return left_; }
    const std::string& error() const { return error_; }

private:
    const uint8_t* p_;
    size_t left_;
    std::string error_;
};
