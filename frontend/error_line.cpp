/*
 * Makes arbitrary bytes printable on one terminal line and writes them out. At each position
 * printable asks showableSequence for the length of a whole UTF-8 character it may copy; on 0 it
 * escapes one byte and asks again at the next. printLine adds its prefix and newline after the
 * escaping.
 */
#include "frontend/error_line.h"

#include <stdint.h>

namespace frontend {
namespace {

// The length of the UTF-8 sequence at s[i] that may be shown as it is, or 0
// when its bytes must be escaped.
size_t showableSequence(const std::string& s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = byte(i);
    if (c >= 0x20 && c < 0x7F)
        return 1;
    size_t n;
    uint32_t cp;
    // C0 and C1 could start only overlong two-byte forms, so leads begin at C2 and the overlong
    // test below needs no two-byte case.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the string's end is escaped, which keeps the loop below within bounds.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const bool c1 = cp >= 0x80 && cp <= 0x9F;
    const bool separator = cp == 0x2028 || cp == 0x2029;
    const bool direction = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
                           cp == 0x200F || cp == 0x061C;
    if (overlong || surrogate || cp > 0x10FFFF || c1 || separator || direction)
        return 0;
    return n;
}

}  // namespace

std::string printable(const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = showableSequence(s, i);
        if (n > 0) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        // Only one byte is consumed, so what follows a bad lead is judged afresh: C3 41 becomes
        // \xc3 and then a plain A.
        const auto c = static_cast<uint8_t>(s[i++]);
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

void printLine(const std::string& line, FILE* out) {
    const std::string text = "globe-demo: " + printable(line) + "\n";
    fputs(text.c_str(), out);
    fflush(out);
}

}  // namespace frontend
