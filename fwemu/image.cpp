// The parts of ElfImage that need no ELF reader: symbol look-up, images that
// tests put together, and the packed form that a target without libelf (the
// browser page) embeds at build time.
#include "fwemu/elf_image.h"

#include <string.h>

#include <algorithm>

#include "fwemu/chip_map.h"

namespace fwemu {
namespace {

// The packed form, little-endian: the magic, the flash bytes in use, the RAM
// ends, then three lists of symbols (the look-up table, the functions, the
// code labels), each a count and entries of address, size, flags and name.
constexpr char MAGIC[8] = {'g', 'l', 'o', 'b', 'e', 'f', 'w', '1'};

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putSymbol(std::vector<uint8_t>& out, const Symbol& s) {
    put32(out, s.address);
    put32(out, s.size);
    out.push_back(s.function ? 1 : 0);
    put32(out, static_cast<uint32_t>(s.name.size()));
    out.insert(out.end(), s.name.begin(), s.name.end());
}

// Reads the packed form front to back; every read past its end fails.
struct Unpacker {
    const uint8_t* at;
    const uint8_t* end;
    bool ok = true;

    uint32_t u32() {
        if (end - at < 4) {
            ok = false;
            return 0;
        }
        const uint32_t v = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
        at += 4;
        return v;
    }
    bool bytes(void* out, size_t n) {
        if (static_cast<size_t>(end - at) < n)
            return ok = false;
        memcpy(out, at, n);
        at += n;
        return true;
    }
    bool symbol(Symbol& s) {
        s.address = u32();
        s.size = u32();
        uint8_t flags = 0;
        bytes(&flags, 1);
        s.function = flags & 1;
        const uint32_t length = u32();
        if (!ok || static_cast<size_t>(end - at) < length)
            return ok = false;
        s.name.assign(reinterpret_cast<const char*>(at), length);
        at += length;
        return true;
    }
    bool symbols(std::vector<Symbol>& out) {
        const uint32_t count = u32();
        // Each entry takes 13 bytes at least: a count past that is garbage.
        if (!ok || count > static_cast<size_t>(end - at) / 13)
            return ok = false;
        out.resize(count);
        for (Symbol& s : out)
            if (!symbol(s))
                return false;
        return true;
    }
};

}  // namespace

const Symbol* ElfImage::symbol(const std::string& name) const {
    const auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : &it->second;
}

const Symbol* ElfImage::firstSymbol(std::initializer_list<const char*> names) const {
    for (const char* n : names)
        if (const Symbol* s = symbol(n))
            return s;
    return nullptr;
}

std::unique_ptr<ElfImage> ElfImage::fromFlash(const std::vector<uint8_t>& flash) {
    auto image = std::unique_ptr<ElfImage>(new ElfImage);
    image->flash_.assign(chip::FLASH_SIZE, 0xFF);
    std::copy_n(flash.begin(), std::min<size_t>(flash.size(), chip::FLASH_SIZE), image->flash_.begin());
    image->flashUsed_ = static_cast<uint32_t>(std::min<size_t>(flash.size(), chip::FLASH_SIZE));
    image->ramClaimedEnd_ = image->ramCodeEnd_ = chip::RAM_BASE;
    return image;
}

std::vector<uint8_t> ElfImage::pack(std::string (*shown)(const std::string&)) const {
    std::vector<uint8_t> out(MAGIC, MAGIC + sizeof MAGIC);
    put32(out, flashUsed_);
    put32(out, ramClaimedEnd_);
    put32(out, ramCodeEnd_);
    out.insert(out.end(), flash_.begin(), flash_.begin() + flashUsed_);
    put32(out, static_cast<uint32_t>(symbols_.size()));
    for (const auto& [name, s] : symbols_)
        putSymbol(out, s);
    for (const std::vector<Symbol>* list : {&functions_, &codeLabels_}) {
        put32(out, static_cast<uint32_t>(list->size()));
        for (Symbol s : *list) {
            s.name = shown ? shown(s.name) : shownName(s.name);
            putSymbol(out, s);
        }
    }
    return out;
}

std::unique_ptr<ElfImage> ElfImage::unpack(const uint8_t* data, size_t size) {
    Unpacker u{data, data + size};
    char magic[sizeof MAGIC];
    if (!u.bytes(magic, sizeof magic) || memcmp(magic, MAGIC, sizeof magic) != 0)
        return nullptr;
    auto image = std::unique_ptr<ElfImage>(new ElfImage);
    image->flashUsed_ = u.u32();
    image->ramClaimedEnd_ = u.u32();
    image->ramCodeEnd_ = u.u32();
    if (!u.ok || image->flashUsed_ > chip::FLASH_SIZE)
        return nullptr;
    image->flash_.assign(chip::FLASH_SIZE, 0xFF);
    std::vector<Symbol> table;
    if (!u.bytes(image->flash_.data(), image->flashUsed_) || !u.symbols(table) || !u.symbols(image->functions_) ||
        !u.symbols(image->codeLabels_) || u.at != u.end)
        return nullptr;
    for (Symbol& s : table)
        image->symbols_.emplace(s.name, std::move(s));
    return image;
}

}  // namespace fwemu
