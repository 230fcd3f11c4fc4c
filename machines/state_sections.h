// A machine's saved state as a list of sections: a four-letter tag, a
// length and that many bytes each, so that a reader finds every part by its
// name and a damaged length is caught before anything is read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace machines {

// Appends one section to `out`.
void addSection(std::vector<uint8_t>& out, const char tag[5], const std::vector<uint8_t>& body);

struct Section {
    std::string tag;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Splits `data` into its sections; false with one line when a length runs
// past the end or a tag is there twice.
bool splitSections(const uint8_t* data, size_t size, std::vector<Section>& out, std::string& error);

// The section named `tag` among `sections`, or nullptr (with `error` naming
// the missing section).
const Section* findSection(const std::vector<Section>& sections, const char* tag, std::string& error);

}  // namespace machines
