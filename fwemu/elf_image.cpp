#include "fwemu/elf_image.h"

#include <gelf.h>
#include <libelf.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "fwemu/chip_map.h"

namespace fwemu {
namespace {

std::string hex(uint64_t v) {
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

struct ElfHandle {
    Elf* elf = nullptr;
    ~ElfHandle() {
        if (elf)
            elf_end(elf);
    }
};

// Is [start, start + size) inside [base, base + limit)? (64-bit: no wrap.)
bool within(uint64_t start, uint64_t size, uint64_t base, uint64_t limit) {
    return start >= base && start + size <= base + limit;
}

}  // namespace

// The file being read: its bytes, its libelf handle and the error line of the
// first check that fails.
struct ElfImage::Reader {
    std::string name;       // "firmware '<path>'", for the error line
    std::vector<char> bytes;
    ElfHandle h;
    const Elf32_Ehdr* eh = nullptr;
    std::string& error;

    Reader(const std::string& path, std::string& e) : name("firmware '" + path + "'"), error(e) {}
    uint64_t size() const { return bytes.size(); }
    bool fail(const std::string& line) {
        error = line;
        return false;
    }
    bool truncated() { return fail(name + " is truncated"); }
};

std::unique_ptr<ElfImage> ElfImage::fromBytes(const std::string& path, const uint8_t* data, uint64_t size,
                                              std::string& error) {
    Reader r(path, error);
    if (size > MAX_FILE_BYTES) {
        error = r.name + " is " + std::to_string(size) + " bytes, more than an image for this chip can be (" +
                std::to_string(MAX_FILE_BYTES >> 20) + " MB)";
        return nullptr;
    }
    r.bytes.assign(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    return fromReader(r);
}

std::unique_ptr<ElfImage> ElfImage::fromReader(Reader& r) {
    auto image = std::unique_ptr<ElfImage>(new ElfImage);
    const bool elf = r.size() >= SELFMAG && memcmp(r.bytes.data(), ELFMAG, SELFMAG) == 0;
    if (!elf && !r.bytes.empty())
        return image->loadFlashImage(r) && image->checkVectors(r) ? std::move(image) : nullptr;
    if (!openHeader(r) || !image->loadSegments(r) || !image->checkVectors(r) || !image->readSymbols(r))
        return nullptr;
    return image;
}

// A raw flash image, as the device's bootloader drive takes it: the bytes
// from address 0, the vector table first, with the boot ROM's checksum (the
// first eight words sum to zero; the ROM starts no image without it). No
// symbols: passes are then slices of the device's time.
bool ElfImage::loadFlashImage(Reader& r) {
    constexpr uint32_t HEAD_WORDS = 8;
    const std::string what = r.name + " is not an ELF file, and ";
    if (r.size() < HEAD_WORDS * 4)
        return r.fail(what + "at " + std::to_string(r.size()) +
                      " bytes is shorter than a raw flash image's 32-byte vector table head");
    if (r.size() > chip::FLASH_SIZE)
        return r.fail(what + "at " + std::to_string(r.size()) + " bytes is larger than the " +
                      std::to_string(chip::FLASH_SIZE / 1024) + " KB flash a raw flash image is written to");
    uint32_t sum = 0;
    for (uint32_t i = 0; i < HEAD_WORDS; ++i) {
        uint32_t w;
        memcpy(&w, r.bytes.data() + 4 * i, 4);
        sum += w;
    }
    if (sum != 0)
        return r.fail(what + "as a raw flash image its boot checksum is wrong (the first eight words sum to " +
                      hex(sum) + ", not 0): the chip's boot ROM would not start it");
    flash_.assign(chip::FLASH_SIZE, 0xFF);
    memcpy(flash_.data(), r.bytes.data(), r.size());
    flashUsed_ = static_cast<uint32_t>(r.size());
    ramClaimedEnd_ = ramCodeEnd_ = chip::RAM_BASE;
    raw_ = true;
    return true;
}

// The identification bytes first, so that a file that is not a 32-bit
// little-endian ELF file is named for what it is; then the ARM executable's
// header, with its tables inside the file.
bool ElfImage::openHeader(Reader& r) {
    const bool hasMagic = r.size() >= SELFMAG && memcmp(r.bytes.data(), ELFMAG, SELFMAG) == 0;
    if (!hasMagic)
        return r.fail(r.name + " is not an ELF file");
    if (r.size() < EI_NIDENT)
        return r.truncated();
    const unsigned char* ident = reinterpret_cast<const unsigned char*>(r.bytes.data());
    if (ident[EI_CLASS] != ELFCLASS32)
        return r.fail(r.name + " is not a 32-bit ELF file");
    if (ident[EI_DATA] != ELFDATA2LSB)
        return r.fail(r.name + " is not little-endian");
    if (r.size() < sizeof(Elf32_Ehdr))
        return r.truncated();

    elf_version(EV_CURRENT);
    r.h.elf = elf_memory(r.bytes.data(), r.bytes.size());
    if (!r.h.elf || elf_kind(r.h.elf) != ELF_K_ELF)
        return r.fail(r.name + " is not an ELF file");
    const Elf32_Ehdr* eh = elf32_getehdr(r.h.elf);
    if (!eh)
        return r.truncated();
    if (eh->e_machine != EM_ARM)
        return r.fail(r.name + " is for ELF machine " + std::to_string(eh->e_machine) + ", not ARM");
    if (eh->e_type != ET_EXEC)
        return r.fail(r.name + " is not an executable (ELF type " + std::to_string(eh->e_type) + ")");
    if (static_cast<uint64_t>(eh->e_phoff) + static_cast<uint64_t>(eh->e_phnum) * sizeof(Elf32_Phdr) > r.size() ||
        static_cast<uint64_t>(eh->e_shoff) + static_cast<uint64_t>(eh->e_shnum) * sizeof(Elf32_Shdr) > r.size())
        return r.truncated();
    r.eh = eh;
    return true;
}

// The loadable segments: each runs from flash or RAM, and its bytes are in
// flash at reset (the only memory that keeps them); they fill the flash image.
bool ElfImage::loadSegments(Reader& r) {
    const Elf32_Phdr* ph = r.eh->e_phnum ? elf32_getphdr(r.h.elf) : nullptr;
    if (r.eh->e_phnum && !ph)
        return r.truncated();
    const std::string& name = r.name;
    flash_.assign(chip::FLASH_SIZE, 0xFF);
    ramClaimedEnd_ = chip::RAM_BASE;
    ramCodeEnd_ = chip::RAM_BASE;
    uint64_t flashEnd = 0;
    bool loaded = false;
    for (unsigned i = 0; i < r.eh->e_phnum; ++i) {
        // A copy: libelf may hand out headers at any offset the file gives,
        // aligned or not.
        Elf32_Phdr p;
        memcpy(&p, reinterpret_cast<const unsigned char*>(ph) + i * sizeof(Elf32_Phdr), sizeof p);
        if (p.p_type != PT_LOAD || p.p_memsz == 0)
            continue;
        const std::string seg = "segment " + hex(p.p_vaddr) + "-" + hex(uint64_t{p.p_vaddr} + p.p_memsz);
        if (p.p_filesz > p.p_memsz)
            return r.fail(name + ": " + seg + " has more file bytes than memory");
        if (uint64_t{p.p_offset} + p.p_filesz > r.size())
            return r.truncated();
        // Where the segment runs.
        if (chip::inFlash(p.p_vaddr)) {
            if (!within(p.p_vaddr, p.p_memsz, chip::FLASH_BASE, chip::FLASH_SIZE))
                return r.fail(name + ": image larger than flash (" + seg + " ends past " +
                              std::to_string(chip::FLASH_SIZE / 1024) + " KB)");
            if (p.p_paddr != p.p_vaddr || p.p_filesz != p.p_memsz)
                return r.fail(name + ": " + seg + " runs from flash but is not loaded there as it is");
        } else if (chip::inRam(p.p_vaddr)) {
            if (!within(p.p_vaddr, p.p_memsz, chip::RAM_BASE, chip::RAM_SIZE))
                return r.fail(name + ": " + seg + " does not fit in RAM (" + std::to_string(chip::RAM_SIZE / 1024) +
                              " KB at " + hex(chip::RAM_BASE) + ")");
            ramClaimedEnd_ = std::max<uint32_t>(ramClaimedEnd_, p.p_vaddr + p.p_memsz);
            if (p.p_flags & PF_X)
                ramCodeEnd_ = std::max<uint32_t>(ramCodeEnd_, p.p_vaddr + p.p_memsz);
        } else {
            return r.fail(name + ": " + seg + " lies outside flash and RAM");
        }
        if (p.p_filesz == 0)
            continue;
        // Where its bytes are at reset.
        if (!chip::inFlash(p.p_paddr))
            return r.fail(name + ": " + seg + " loads at " + hex(p.p_paddr) + ", outside flash");
        if (!within(p.p_paddr, p.p_filesz, chip::FLASH_BASE, chip::FLASH_SIZE))
            return r.fail(name + ": image larger than flash (" + std::to_string(uint64_t{p.p_paddr} + p.p_filesz) +
                          " bytes, flash holds " + std::to_string(chip::FLASH_SIZE) + ")");
        memcpy(flash_.data() + p.p_paddr, r.bytes.data() + p.p_offset, p.p_filesz);
        flashEnd = std::max<uint64_t>(flashEnd, uint64_t{p.p_paddr} + p.p_filesz);
        loaded = true;
    }
    if (!loaded)
        return r.fail(name + " has nothing to load into flash");
    flashUsed_ = static_cast<uint32_t>(flashEnd);
    return true;
}

// The vector table: the boot ROM starts the image from its first two words.
bool ElfImage::checkVectors(Reader& r) {
    uint32_t sp, reset;
    memcpy(&sp, flash_.data(), 4);
    memcpy(&reset, flash_.data() + 4, 4);
    // The reset loads SP with bits 1:0 cleared (they read as zero), as the
    // emulator's reset does: only where that leaves the stack matters.
    const uint32_t top = sp & ~3u;
    if (top <= chip::RAM_BASE || top > chip::RAM_END)
        return r.fail(r.name + ": its initial stack pointer " + hex(sp) + " is not in RAM");
    if (!(reset & 1) || !chip::inFlash(reset & ~1u))
        return r.fail(r.name + ": its reset vector " + hex(reset) + " is not Thumb code in flash");
    return true;
}

// The symbol tables: every defined function, object and plain symbol, and the
// sized functions in address order for the profile.
bool ElfImage::readSymbols(Reader& r) {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(r.h.elf, scn)) != nullptr) {
        const Elf32_Shdr* shAt = elf32_getshdr(scn);
        if (!shAt)
            return r.truncated();
        Elf32_Shdr sh;
        memcpy(&sh, shAt, sizeof sh);
        if (sh.sh_type != SHT_SYMTAB)
            continue;
        if (uint64_t{sh.sh_offset} + sh.sh_size > r.size())
            return r.truncated();
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data)
            return r.truncated();
        const size_t count = data->d_size / sizeof(Elf32_Sym);
        const unsigned char* syms = static_cast<const unsigned char*>(data->d_buf);
        for (size_t k = 0; k < count; ++k) {
            Elf32_Sym s;
            memcpy(&s, syms + k * sizeof(Elf32_Sym), sizeof s);
            const char* nm = elf_strptr(r.h.elf, sh.sh_link, s.st_name);
            if (!nm || !*nm || s.st_shndx == SHN_UNDEF)
                continue;
            const int type = ELF32_ST_TYPE(s.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)
                continue;
            Symbol sym;
            sym.name = nm;
            sym.function = type == STT_FUNC;
            sym.address = sym.function ? (s.st_value & ~1u) : s.st_value;
            sym.size = s.st_size;
            const bool global = ELF32_ST_BIND(s.st_info) != STB_LOCAL;
            auto [it, inserted] = symbols_.emplace(sym.name, sym);
            if (!inserted && global)
                it->second = sym;
            if (sym.function && sym.size > 0)
                functions_.push_back(sym);
            // Global labels in code (assembly routines without a size) too.
            if (global && type != STT_OBJECT && nm[0] != '$' && s.st_shndx < SHN_LORESERVE) {
                GElf_Shdr home;
                Elf_Scn* where = elf_getscn(r.h.elf, s.st_shndx);
                if (where && gelf_getshdr(where, &home) && (home.sh_flags & SHF_EXECINSTR))
                    codeLabels_.push_back(sym);
            }
        }
    }
    auto byAddress = [](const Symbol& a, const Symbol& b) { return a.address < b.address; };
    std::sort(functions_.begin(), functions_.end(), byAddress);
    std::stable_sort(codeLabels_.begin(), codeLabels_.end(), byAddress);
    return true;
}

}  // namespace fwemu
