// Numbers as the runner's options and the browser page's address take them.
#pragma once

#include <stddef.h>

#include <string>

namespace frontend {

// Strict decimal: an optional '-', digits only, within [lo, hi]. (The stock
// conversions accept octal, hex, wrap "-1" into unsigned types and saturate.)
template <class T>
bool decimal(const std::string& s, T lo, T hi, T& out) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == s.size() || s.size() - i > 20)
        return false;
    unsigned __int128 mag = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        mag = mag * 10 + static_cast<unsigned>(s[i] - '0');
    }
    const __int128 v = negative ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
    if (v < static_cast<__int128>(lo) || v > static_cast<__int128>(hi))
        return false;
    out = static_cast<T>(v);
    return true;
}

}  // namespace frontend
