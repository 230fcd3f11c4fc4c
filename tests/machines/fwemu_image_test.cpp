// Firmware images that cannot run: each refused with one line naming what is
// wrong; and the packed form the page embeds, which runs as the file does.
#include <elf.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fwemu/elf_image.h"
#include "machines/firmware_machine.h"

namespace {

using Bytes = std::vector<char>;

std::string fixture(const char* name) { return std::string(FWEMU_FIXTURES) + "/" + name; }

// A file that can't be opened gives an empty vector rather than an error, so the tests check
// access() before they call this.
Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The ofstream is a temporary, destroyed at the end of its statement, so the bytes are flushed and
// the file closed before the path goes to a loader. Opening truncates, so reusing a name leaves
// nothing of a longer earlier file.
std::string writeTemp(const Bytes& b, const char* name) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    return path;
}

// A view into the bytes, not a copy: assigning to a field edits the image in place. It needs the
// whole 52-byte header present, and a resize of b may leave the reference dangling.
Elf32_Ehdr& header(Bytes& b) { return *reinterpret_cast<Elf32_Ehdr*>(b.data()); }
// e_phoff counts bytes, so it is added before the cast; the index then steps by whole program
// headers. Nothing checks i against e_phnum.
Elf32_Phdr& segment(Bytes& b, int i) {
    return reinterpret_cast<Elf32_Phdr*>(b.data() + header(b).e_phoff)[i];
}
// The loadable segment that runs from RAM (.data), and the one in flash.
Elf32_Phdr& ramSegment(Bytes& b) {
    // The run address decides, not the load address: .data is stored in flash (p_paddr) and runs
    // from 0x10000000 up (p_vaddr).
    for (int i = 0; i < header(b).e_phnum; ++i)
        if (segment(b, i).p_type == PT_LOAD && segment(b, i).p_vaddr >= 0x10000000)
            return segment(b, i);
    throw std::runtime_error("no RAM segment");
}
// Relies on the fixture's first program header being the flash segment; unlike ramSegment, it does
// not search.
Elf32_Phdr& flashSegment(Bytes& b) { return segment(b, 0); }

// What the page's reader (the loader over fwemu/memory_elf/) says of `path`.
std::string pageReader(const std::string& path, const char* symbol = "main") {
    const std::string command = std::string(PAGE_IMAGE_READER) + " '" + path + "' " + symbol;
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The same figures of an image the desktop's reader (libelf) read.
std::string figures(const fwemu::ElfImage& image, const char* symbol = "main") {
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t b : image.flash())
        hash = (hash ^ b) * 1099511628211ull;
    const fwemu::Symbol* s = image.symbol(symbol);
    char line[160];
    snprintf(line, sizeof line, "ok %u %016llx %zu %zu %08x", image.flashUsed(), static_cast<unsigned long long>(hash),
             image.functions().size(), image.codeLabels().size(), s ? s->address : 0);
    return line;
}

TEST(FwemuImage, BadImagesAreRefusedWithOneLine) {
    // An image with code in flash and code and data that run from RAM.
    const std::string good = fixture("cycles.elf");
    if (access(good.c_str(), R_OK) != 0)
        GTEST_SKIP() << good << " was not built (no ARM cross compiler)";
    const Bytes image = readFile(good);
    const uint32_t shoff = header(const_cast<Bytes&>(image)).e_shoff;

    const struct {
        const char* name;
        std::function<void(Bytes&)> change;
        const char* says;
    } cases[] = {
        {"empty", [](Bytes& b) { b.clear(); }, "is not an ELF file"},
        {"text", [](Bytes& b) { b.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }, "is not an ELF file"},
        {"cut in the identification", [](Bytes& b) { b.resize(10); }, "is truncated"},
        {"cut in the header", [](Bytes& b) { b.resize(40); }, "is truncated"},
        {"cut in the program headers", [](Bytes& b) { b.resize(header(b).e_phoff + 40); }, "is truncated"},
        {"cut in the code", [](Bytes& b) { b.resize(flashSegment(b).p_offset + 64); }, "is truncated"},
        {"cut in the section headers", [shoff](Bytes& b) { b.resize(shoff + 20); }, "is truncated"},
        {"64-bit", [](Bytes& b) { b[EI_CLASS] = ELFCLASS64; }, "is not a 32-bit ELF file"},
        {"big-endian", [](Bytes& b) { b[EI_DATA] = ELFDATA2MSB; }, "is not little-endian"},
        {"x86", [](Bytes& b) { header(b).e_machine = EM_386; }, "is for ELF machine 3, not ARM"},
        {"relocatable", [](Bytes& b) { header(b).e_type = ET_REL; }, "is not an executable (ELF type 1)"},
        {"code outside memory",
         [](Bytes& b) { flashSegment(b).p_vaddr = flashSegment(b).p_paddr = 0x20000000; },
         "segment 0x20000000-"},
        {".data loaded into RAM", [](Bytes& b) { ramSegment(b).p_paddr = ramSegment(b).p_vaddr; }, "outside flash"},
        {".data past the end of RAM", [](Bytes& b) { ramSegment(b).p_memsz = 40000; }, "does not fit in RAM"},
        {"code past the end of flash",
         [](Bytes& b) { flashSegment(b).p_vaddr = flashSegment(b).p_paddr = 0x3FF00; },
         "image larger than flash"},
        {"no stack pointer",
         [](Bytes& b) { memset(b.data() + flashSegment(b).p_offset, 0, 4); },
         "initial stack pointer 0x00000000 is not in RAM"},
        {"ARM reset vector",
         [](Bytes& b) { b[flashSegment(b).p_offset + 4] &= ~1; },
         "reset vector"},
    };
    for (const auto& c : cases) {
        Bytes b = image;
        c.change(b);
        const std::string path = writeTemp(b, "fwemu_bad.elf");
        std::string error;
        EXPECT_FALSE(fwemu::ElfImage::load(path, error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
        // The page's reader, over its own few libelf calls, says the same.
        EXPECT_EQ(pageReader(path), error) << c.name;
    }
}

// The reset takes the initial stack pointer with its bits 1:0 cleared (they
// read as zero in SP): a vector table whose word 0 has them set starts, on
// the desktop and on the page, as it does on the chip.
TEST(FwemuImage, AStackPointerWithItsLowBitsSetStartsAsTheResetClearsThem) {
    const std::string good = fixture("cycles.elf");
    if (access(good.c_str(), R_OK) != 0)
        GTEST_SKIP() << good << " was not built (no ARM cross compiler)";
    for (uint8_t low : {1, 2, 3}) {
        Bytes b = readFile(good);
        b[flashSegment(b).p_offset] |= static_cast<char>(low);
        const std::string path = writeTemp(b, "fwemu_sp_low_bits.elf");
        std::string error;
        const auto image = fwemu::ElfImage::load(path, error);
        ASSERT_TRUE(image) << "bits " << int{low} << ": " << error;
        EXPECT_EQ(pageReader(path), figures(*image)) << "bits " << int{low};
    }
}

// The page's reader reads what the desktop's does: the same flash, functions,
// code labels and symbols, for the fixtures and the device's firmware.
TEST(FwemuImage, ThePagesReaderReadsAsTheDesktops) {
    for (const std::string& path : {fixture("cycles.elf"), fixture("timer.elf"), std::string(GLOBE_FIRMWARE_ELF)}) {
        if (access(path.c_str(), R_OK) != 0)
            continue;
        std::string error;
        const auto image = fwemu::ElfImage::load(path, error);
        ASSERT_TRUE(image) << error;
        for (const char* symbol : {"main", "_ZN4Game4passEv", "Reset_Handler"})
            EXPECT_EQ(pageReader(path, symbol), figures(*image, symbol)) << path << " " << symbol;
    }
}

// Header fields libelf does not hold against a file: where the desktop's
// reader reads it or refuses it, the page's does the same.
TEST(FwemuImage, ThePagesReaderTakesTheHeaderAsLibelfDoes) {
    const std::string good = fixture("cycles.elf");
    if (access(good.c_str(), R_OK) != 0)
        GTEST_SKIP() << good << " was not built (no ARM cross compiler)";
    const struct {
        const char* name;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"program header entry size", [](Bytes& b) { header(b).e_phentsize = 71; }},
        {"section header entry size", [](Bytes& b) { header(b).e_shentsize = 12; }},
        {"identification version", [](Bytes& b) { b[EI_VERSION] = 115; }},
        {"object file version", [](Bytes& b) { header(b).e_version = 9; }},
        {"padding of the identification", [](Bytes& b) { b[EI_PAD + 2] = 1; }},
    };
    for (const auto& c : cases) {
        Bytes b = readFile(good);
        c.change(b);
        const std::string path = writeTemp(b, "fwemu_header.elf");
        std::string error;
        const auto image = fwemu::ElfImage::load(path, error);
        EXPECT_EQ(pageReader(path), image ? figures(*image) : error) << c.name;
    }
}

TEST(FwemuImage, MissingAndOversizedFiles) {
    std::string error;
    EXPECT_FALSE(fwemu::ElfImage::load("/nonexistent/fw.elf", error));
    // Compared whole, so the system's own reason for the failed open must be in the message too.
    EXPECT_EQ(error, "cannot open firmware '/nonexistent/fw.elf': No such file or directory");
    const std::string big = fixture("big.elf");
    // The skip comes after the missing-file checks, which need no built fixture and so run on
    // every host.
    if (access(big.c_str(), R_OK) != 0)
        GTEST_SKIP() << big << " was not built (no ARM cross compiler)";
    EXPECT_FALSE(fwemu::ElfImage::load(big, error));
    EXPECT_NE(error.find("image larger than flash"), std::string::npos) << error;
}

TEST(FwemuImage, PassesComeFromTheirFunctionOrFromSlices) {
    const std::string good = fixture("timer.elf");
    if (access(good.c_str(), R_OK) != 0)
        GTEST_SKIP() << good << " was not built (no ARM cross compiler)";
    Bytes b = readFile(good);
    // Rename Game::pass in the string table: the image runs by slices of
    // device time, unless --pass-symbol names the function it lacks.
    const std::string name = "_ZN4Game4passEv";
    auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
    ASSERT_NE(at, b.end());
    at[name.size() - 1] = 'X';
    machines::FirmwareConfig config;
    config.image = writeTemp(b, "fwemu_nopass.elf");
    std::string error;
    config.passes.sliceCycles = 12345;
    {
        auto m = machines::makeFirmwareMachine(config, error);
        ASSERT_TRUE(m) << error;
        int64_t before = m->deviceTimeNs();
        // The device time in ns is the cycles' time rounded down, so the
        // cycles are that time rounded up.
        const auto cycles = [&m] { return (m->deviceTimeNs() * 6 + 124) / 125; };
        for (int pass = 1; pass <= 3; ++pass) {
            ASSERT_TRUE(m->runPass().ok);
            // Each pass ends at the first boundary at or after its slice's end.
            EXPECT_GE(cycles(), 12345 * pass) << pass;
            EXPECT_LT(cycles(), 12345 * pass + 64) << pass;
            EXPECT_GT(m->deviceTimeNs(), before);
            before = m->deviceTimeNs();
        }
    }
    config.passes.symbol = "_ZN4Game4passEv";
    EXPECT_FALSE(machines::makeFirmwareMachine(config, error));
    EXPECT_NE(error.find("--pass-symbol _ZN4Game4passEv: the image has no such symbol"), std::string::npos) << error;
    // Another function marks the passes: the renamed one.
    config.passes.symbol = "_ZN4Game4passEX";
    EXPECT_TRUE(machines::makeFirmwareMachine(config, error)) << error;
    config.passes.symbol = "";

    // --start-frame goes into the start-frame cell, which this image lacks.
    config.image = fixture("cycles.elf");
    config.startFrame = 5;
    EXPECT_FALSE(machines::makeFirmwareMachine(config, error));
    EXPECT_NE(error.find("globe_start_frame"), std::string::npos) << error;
    config.startFrame = 0;
    EXPECT_TRUE(machines::makeFirmwareMachine(config, error)) << error;
}

// The page's image: packed and unpacked, it holds the file's flash, RAM
// ends and symbols, and a machine made from it runs the passes as one made
// from the file; damaged packs are refused.
TEST(FwemuImage, APackedImageRunsAsTheFile) {
    const std::string path = fixture("timer.elf");
    if (access(path.c_str(), R_OK) != 0)
        GTEST_SKIP() << path << " was not built (no ARM cross compiler)";
    std::string error;
    const auto file = fwemu::ElfImage::load(path, error);
    ASSERT_TRUE(file) << error;
    // The callback supplies the names shown for functions. Its prefix lets the loop below tell
    // that those names went through it, while symbol() still finds the unprefixed mangled name.
    const std::vector<uint8_t> packed = file->pack([](const std::string& n) { return "shown " + n; });
    auto image = fwemu::ElfImage::unpack(packed.data(), packed.size());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->flash(), file->flash());
    EXPECT_EQ(image->flashUsed(), file->flashUsed());
    EXPECT_EQ(image->ramClaimedEnd(), file->ramClaimedEnd());
    EXPECT_EQ(image->ramCodeEnd(), file->ramCodeEnd());
    const fwemu::Symbol* pass = image->symbol("_ZN4Game4passEv");
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->address, file->symbol("_ZN4Game4passEv")->address);
    ASSERT_EQ(image->functions().size(), file->functions().size());
    // Without this, two empty lists would pass the comparison loop unnoticed.
    ASSERT_FALSE(file->functions().empty());
    for (size_t i = 0; i < file->functions().size(); ++i) {
        EXPECT_EQ(image->functions()[i].address, file->functions()[i].address);
        EXPECT_EQ(image->functions()[i].size, file->functions()[i].size);
        EXPECT_EQ(image->functions()[i].name, "shown " + file->functions()[i].name);
    }
    ASSERT_EQ(image->codeLabels().size(), file->codeLabels().size());

    machines::FirmwareConfig config;
    config.image = path;
    auto fromFile = machines::makeFirmwareMachine(config, error);
    ASSERT_TRUE(fromFile) << error;
    // The unpacked image is moved into the machine, so every check on it has to come before this
    // line.
    auto fromPack = machines::makeFirmwareMachine(std::move(image), config, error);
    ASSERT_TRUE(fromPack) << error;
    // Both machines advance in lockstep, so a failure names the first pass that differs. Device
    // time is compared as well as pixels, since a run can draw the same picture in a different
    // number of cycles.
    for (int pass = 0; pass < 5; ++pass) {
        ASSERT_TRUE(fromFile->runPass().ok);
        ASSERT_TRUE(fromPack->runPass().ok);
        ASSERT_EQ(fromPack->deviceTimeNs(), fromFile->deviceTimeNs()) << "pass " << pass;
        ASSERT_EQ(0, memcmp(fromPack->panel().pixels(), fromFile->panel().pixels(), Panel::PIXELS * 2)) << "pass " << pass;
    }

    // The iterator pairs build vectors from part of the pack, and the lambdas, called on the spot,
    // each edit their own copy, so packed stays intact for the next row. The size must match
    // exactly: 3 bytes short and 1 byte over are both refused.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } damaged[] = {
        {"empty", {}},
        {"cut in the magic", {packed.begin(), packed.begin() + 5}},
        {"cut in the flash", {packed.begin(), packed.begin() + 1000}},
        {"cut in the symbols", {packed.begin(), packed.end() - 3}},
        {"a byte too many", [&] { auto b = packed; b.push_back(0); return b; }()},
        {"another magic", [&] { auto b = packed; b[0] ^= 1; return b; }()},
        {"more flash than the chip has", [&] { auto b = packed; b[11] = 0x7f; return b; }()},
    };
    for (const auto& d : damaged)
        EXPECT_FALSE(fwemu::ElfImage::unpack(d.bytes.data(), d.bytes.size())) << d.what;
}

}  // namespace
