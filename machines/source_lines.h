// The firmware image's line table, from its DWARF debugging information as
// elfutils' libdw reads it: the source file and line of a code address, and
// every line that has code.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace machines {

class SourceLines {
public:
    SourceLines() = default;  // no lines

    // The image's line table; an empty table (and no error) when it has no
    // debugging information; nullptr with one error line when it cannot be
    // read.
    static std::unique_ptr<SourceLines> load(const std::string& elfPath, std::string& error);

    struct Place {
        int file = -1;  // index into files(); -1: no line for the address
        int line = 0;
    };
    Place at(uint32_t address) const;

    const std::vector<std::string>& files() const { return files_; }

    // The table's rows in address order: each row's code runs from its
    // address to the next row's (an end row, file -1, ends a sequence).
    struct Row {
        uint32_t address;
        int file, line;
    };
    const std::vector<Row>& rows() const { return rows_; }

private:
    std::vector<std::string> files_;
    std::vector<Row> rows_;
};

// Here rather than with load(), so that a build without libdw (the page,
// whose tables are always empty) needs nothing of source_lines.cpp.
inline SourceLines::Place SourceLines::at(uint32_t address) const {
    auto it = std::upper_bound(rows_.begin(), rows_.end(), address,
                               [](uint32_t a, const Row& r) { return a < r.address; });
    if (it == rows_.begin())
        return {};
    --it;
    if (it->file < 0)
        return {};
    return {it->file, it->line};
}

}  // namespace machines
