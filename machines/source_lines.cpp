/*
 * Reads an ELF file's DWARF line tables into one list of rows sorted by address, each covering the
 * code up to the next row. Rows from the compilation units are gathered first, then sorted and cut
 * to one for each address. A file that can't be opened is an error, while one without debugging
 * information gives an empty result.
 */
#include "machines/source_lines.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace machines {

std::unique_ptr<SourceLines> SourceLines::load(const std::string& elfPath, std::string& error) {
    const int fd = open(elfPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read '" + elfPath + "': " + strerror(errno);
        return nullptr;
    }
    auto out = std::unique_ptr<SourceLines>(new SourceLines);
    // libelf requires this call before its other functions are used.
    elf_version(EV_CURRENT);
    Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
    if (!dw) {
        close(fd);
        return out;  // no debugging information: no lines
    }
    std::map<std::string, int> fileIndex;
    // Rows as read, with the end of each sequence first where a new one
    // starts at the same address.
    struct Read {
        uint32_t address;
        bool end;
        int file, line;
    };
    std::vector<Read> read;
    Dwarf_Off offset = 0, next = 0;
    size_t headerSize = 0;
    while (dwarf_nextcu(dw, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* lines = nullptr;
        size_t count = 0;
        // The unit's first entry lies just past its header.
        if (dwarf_offdie(dw, offset + headerSize, &cu) && dwarf_getsrclines(&cu, &lines, &count) == 0) {
            for (size_t i = 0; i < count; ++i) {
                Dwarf_Line* l = dwarf_onesrcline(lines, i);
                Dwarf_Addr addr = 0;
                int lineNo = 0;
                bool end = false;
                if (!l || dwarf_lineaddr(l, &addr) != 0 || dwarf_lineno(l, &lineNo) != 0 ||
                    dwarf_lineendsequence(l, &end) != 0)
                    continue;
                // End rows keep -1, so addresses after a sequence are not credited to its last
                // line.
                int file = -1;
                if (!end) {
                    const char* src = dwarf_linesrc(l, nullptr, nullptr);
                    if (!src)
                        continue;
                    // The path is copied, since src belongs to dw and goes away with dwarf_end.
                    auto [it, fresh] = fileIndex.try_emplace(src, static_cast<int>(out->files_.size()));
                    if (fresh)
                        out->files_.push_back(src);
                    file = it->second;
                }
                read.push_back({static_cast<uint32_t>(addr), end, file, lineNo});
            }
        }
        offset = next;
    }
    dwarf_end(dw);
    close(fd);
    std::stable_sort(read.begin(), read.end(), [](const Read& a, const Read& b) {
        // If one sequence ends at 0x200 where another starts, the end row sorts first and the
        // start row then replaces it below.
        return a.address != b.address ? a.address < b.address : a.end > b.end;
    });
    for (const Read& r : read) {
        // Of rows at one address the last says where its code is.
        if (!out->rows_.empty() && out->rows_.back().address == r.address)
            out->rows_.back() = {r.address, r.file, r.line};
        else
            out->rows_.push_back({r.address, r.file, r.line});
    }
    return out;
}

}  // namespace machines
