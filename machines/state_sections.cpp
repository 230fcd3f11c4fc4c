/*
 * Writes and reads the tagged sections that a machine's state is made of. addSection appends one,
 * splitSections walks a buffer from header to header, and findSection looks a tag up in the
 * resulting list. Splitting copies no section bodies, so the buffer must outlive the list.
 */
#include "machines/state_sections.h"

#include <string.h>

namespace machines {

void addSection(std::vector<uint8_t>& out, const char tag[5], const std::vector<uint8_t>& body) {
    // The tag's terminating zero is left out: a header is 4 bytes of tag and 4 of length, low byte
    // first.
    out.insert(out.end(), tag, tag + 4);
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    // From pointers: one copy of the bytes (the C++ library of the page copies
    // a range given by iterators a byte at a time).
    out.insert(out.end(), body.data(), body.data() + body.size());
}

// Empty input is valid and gives no sections. After a failure `out` still holds the sections split
// before it.
bool splitSections(const uint8_t* data, size_t size, std::vector<Section>& out, std::string& error) {
    out.clear();
    size_t at = 0;
    while (at < size) {
        if (size - at < 8) {
            error = "a section header is cut short";
            return false;
        }
        Section s;
        for (int i = 0; i < 4; ++i) {
            const char c = static_cast<char>(data[at + i]);
            if (!((c >= 'A' && c <= 'Z') || c == ' ')) {
                error = "a section has no tag of capital letters";
                return false;
            }
            s.tag += c;
        }
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= uint32_t{data[at + 4 + i]} << (8 * i);
        at += 8;
        // Compared with what is left, as at + n could wrap where size_t has 32 bits. With 10 bytes
        // left before the header, 2 remain here, so a length of 3 is refused.
        if (n > size - at) {
            error = "section " + s.tag + " claims " + std::to_string(n) + " bytes, past the end";
            return false;
        }
        for (const Section& o : out)
            if (o.tag == s.tag) {
                error = "section " + s.tag + " is there twice";
                return false;
            }
        s.data = data + at;
        s.size = n;
        at += n;
        out.push_back(s);
    }
    return true;
}

// The result points into `sections` and is good only while that vector is unchanged; `error` is
// written only on failure.
const Section* findSection(const std::vector<Section>& sections, const char* tag, std::string& error) {
    for (const Section& s : sections)
        if (s.tag == tag)
            return &s;
    error = std::string("section ") + tag + " is missing";
    return nullptr;
}

}  // namespace machines
