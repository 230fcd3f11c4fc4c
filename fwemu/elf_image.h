// A firmware image read from an ELF executable: the flash contents it puts in
// place and its symbols.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fwemu {

struct Symbol {
    std::string name;  // as in the file (mangled)
    uint32_t address = 0;  // Thumb bit cleared for functions
    uint32_t size = 0;
    bool function = false;
};

class ElfImage {
public:
    // Reads and checks the image: an ARM executable that fits the chip's
    // flash and RAM, or a raw flash image (the bytes from address 0, with
    // the boot ROM's checksum; no symbols). nullptr with one error line when
    // it is neither.
    static std::unique_ptr<ElfImage> load(const std::string& path, std::string& error);
    // The same checks and lines for the file's bytes already in memory (the
    // page's opened files), `path` naming it in the lines.
    static std::unique_ptr<ElfImage> fromBytes(const std::string& path, const uint8_t* data, uint64_t size,
                                               std::string& error);
    // No ELF file for a chip with 256 KB of flash and 32 KB of RAM comes
    // near this, debugging sections included.
    static constexpr uint64_t MAX_FILE_BYTES = 8 << 20;
    // An image of these flash bytes (erased past them) with no symbols: code
    // that tests put together themselves.
    static std::unique_ptr<ElfImage> fromFlash(const std::vector<uint8_t>& flash);
    // The image as bytes that unpack() turns back into an equal one: for a
    // target with no ELF reader, which embeds them at build time. The names
    // of functions() and codeLabels() (which only name addresses in lines
    // and profiles) go in as they show (shownName(): demangled for an image
    // read from its file), or as `shown` turns them when it is given;
    // symbol() keeps the names as in the file.
    std::vector<uint8_t> pack(std::string (*shown)(const std::string&) = nullptr) const;
    // nullptr when the bytes are not what pack() made.
    static std::unique_ptr<ElfImage> unpack(const uint8_t* data, size_t size);

    // The whole flash as the image leaves it: erased bytes read 0xFF.
    const std::vector<uint8_t>& flash() const { return flash_; }
    uint32_t flashUsed() const { return flashUsed_; }
    // Read from a raw flash image rather than an ELF file.
    bool raw() const { return raw_; }
    // One past the highest RAM byte a segment claims (.data, .bss and the like);
    // the RAM base when no segment lives in RAM.
    uint32_t ramClaimedEnd() const { return ramClaimedEnd_; }
    // One past the highest RAM byte of an executable segment (code copied to
    // RAM); the RAM base when no code runs from RAM.
    uint32_t ramCodeEnd() const { return ramCodeEnd_; }

    // nullptr when the image has no symbol of that name. Global symbols win
    // over local ones of the same name.
    const Symbol* symbol(const std::string& name) const;
    // The first of the names that the image defines.
    const Symbol* firstSymbol(std::initializer_list<const char*> names) const;

    // Functions with a size, sorted by address, for the profile.
    const std::vector<Symbol>& functions() const { return functions_; }
    // Global symbols in code, with a size or without (assembly labels),
    // sorted by address: what names an address in a fault's line.
    const std::vector<Symbol>& codeLabels() const { return codeLabels_; }
    // The name that a line shows for one of those: demangled for an image
    // read from its file; as it is for an unpacked one, whose names were made
    // the shown ones when it was packed.
    std::string shownName(const std::string& name) const { return shown_ ? shown_(name) : name; }

private:
    // The steps of load(), in order; each false with the error line set.
    struct Reader;
    static std::unique_ptr<ElfImage> fromReader(Reader& r);
    static bool openHeader(Reader& r);
    bool loadSegments(Reader& r);
    bool checkVectors(Reader& r);
    bool loadFlashImage(Reader& r);
    bool readSymbols(Reader& r);

    std::vector<uint8_t> flash_;
    uint32_t flashUsed_ = 0;
    bool raw_ = false;
    uint32_t ramClaimedEnd_ = 0;
    uint32_t ramCodeEnd_ = 0;
    std::map<std::string, Symbol> symbols_;
    std::vector<Symbol> functions_;
    std::vector<Symbol> codeLabels_;
    std::string (*shown_)(const std::string&) = nullptr;
};

}  // namespace fwemu
