// tools/device/fw-checksum: the boot ROM's checksum in word 7 of a firmware image,
// on raw images and on ELF files made here as fixtures.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture that gives each test its own directory, so the images, the captured standard error and
// whatever the tool leaves behind stay together and go away in TearDown. A test writes an image,
// runs the tool on it as a child process, then reads the file back and compares bytes.
class FwChecksum : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/python3 to run " FW_CHECKSUM_TOOL;
        dir_ = makeTempDir("fw-checksum-test");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp has skipped or failed, and dir_ is still
        // empty then.
        if (!dir_.empty())
            removeTree(dir_);
    }

    std::string path(const char* name) const { return dir_ + "/" + name; }

    static void write(const std::string& p, const Bytes& b) {
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before the tool starts. An existing file is truncated first, which lets the loops below
        // reuse one name.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    static Bytes read(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // The tool's exit status, and what it wrote to standard error.
    int run(const std::string& args, std::string& err) const {
        // args goes to the shell unquoted, so it may hold several arguments or none. Standard
        // error lands in a file inside dir_ that each run overwrites.
        const std::string errFile = dir_ + "/stderr";
        const int status = system((std::string(FW_CHECKSUM_TOOL) + " " + args + " 2>'" + errFile + "'").c_str());
        const Bytes e = read(errFile);
        err.assign(e.begin(), e.end());
        // A child ended by a signal has no exit status; -1 keeps it apart from real ones, which
        // are 0 to 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_;
};

// Least significant byte first: 0x10008000 is stored as 00 80 00 10. The caller makes sure that at
// + 4 lies within b.
void putWord(Bytes& b, size_t at, uint32_t w) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(w >> (8 * i));
}
uint32_t word(const Bytes& b, size_t at) {
    // The top byte is cast before the shift because a uint8_t promotes to int, where 0x80 << 24
    // does not fit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A vector table head (words 0-6 and a stale word 7) and some code after it.
Bytes image(const uint32_t (&head)[8], size_t tail) {
    Bytes b(32 + tail);
    for (int i = 0; i < 8; ++i)
        putWord(b, 4 * i, head[i]);
    // Neighbouring bytes differ (1, 8, 15, ...), so code that was moved or overwritten shows up in
    // the comparison.
    for (size_t i = 0; i < tail; ++i)
        b[32 + i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

TEST_F(FwChecksum, RawImagesGetTheWordThatZeroesTheSum) {
    struct Case {
        const char* what;
        uint32_t head[8];
        uint32_t checksum;
    };
    // The checksum is the negated sum of words 0-6, modulo 2^32. First case: 0x10008000 + 0x591 +
    // 0x589 + 0x58D = 0x100090A7, whose negation is 0xEFFF6F59. Second: seven times -1 is -7,
    // giving 7. The stale word 7 must not count.
    const Case cases[] = {
        {"a real head: stack top, reset, NMI, fault", {0x10008000, 0x591, 0x589, 0x58D, 0, 0, 0, 0x12345678}, 0xEFFF6F59},
        {"a sum that wraps past 2^32", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0}, 7},
        {"all zero", {0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF}, 0},
    };
    for (const Case& c : cases) {
        const Bytes before = image(c.head, 100);
        write(path("fw.bin"), before);
        std::string err;
        ASSERT_EQ(run(path("fw.bin"), err), 0) << c.what << ": " << err;
        const Bytes after = read(path("fw.bin"));
        ASSERT_EQ(after.size(), before.size()) << c.what;
        EXPECT_EQ(word(after, 28), c.checksum) << c.what;
        uint32_t sum = 0;
        for (int i = 0; i < 8; ++i)
            sum += word(after, 4 * i);
        EXPECT_EQ(sum, 0u) << c.what;
        // Only word 7 changes.
        Bytes expected = before;
        putWord(expected, 28, c.checksum);
        EXPECT_EQ(after, expected) << c.what;
    }
}

// The first run leaves eight words that sum to zero. A tool that counted the old word 7 would get
// 0 on the second run and store that instead.
TEST_F(FwChecksum, SecondRunChangesNothing) {
    write(path("fw.bin"), image({0x10008000, 0x101, 0x103, 0x105, 0, 0, 0, 0}, 8));
    std::string err;
    ASSERT_EQ(run(path("fw.bin"), err), 0) << err;
    const Bytes once = read(path("fw.bin"));
    ASSERT_EQ(run(path("fw.bin"), err), 0) << err;
    EXPECT_EQ(read(path("fw.bin")), once);
}

// A 32-bit little-endian ELF with one loadable segment per (address, bytes).
Bytes elf(const std::vector<std::pair<uint32_t, Bytes>>& segments) {
    // The program headers start right after the 52-byte ELF header. With segment data from 0x100
    // on, there is room for six of them; a seventh would run into the data.
    const size_t phoff = 52, phsize = 32;
    size_t offset = 0x100;
    Bytes b(offset);
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(ident, ident + 16, b.begin());
    // These header fields are 16 bits or wider, but the values fit in the low byte and the rest is
    // already zero.
    b[16] = 2;     // executable
    b[18] = 40;    // ARM
    b[20] = 1;     // version
    putWord(b, 28, phoff);
    b[40] = 52;    // header size
    b[42] = phsize;
    b[44] = static_cast<uint8_t>(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const size_t ph = phoff + i * phsize;
        putWord(b, ph, 1);  // PT_LOAD
        putWord(b, ph + 4, static_cast<uint32_t>(offset));
        putWord(b, ph + 8, segments[i].first);
        putWord(b, ph + 12, segments[i].first);
        putWord(b, ph + 16, static_cast<uint32_t>(segments[i].second.size()));
        putWord(b, ph + 20, static_cast<uint32_t>(segments[i].second.size()));
        b.insert(b.end(), segments[i].second.begin(), segments[i].second.end());
        // Keeps offset equal to b.size(), where the next segment's bytes will be appended.
        offset += segments[i].second.size();
    }
    return b;
}

TEST_F(FwChecksum, ElfGetsItThroughTheSegmentAtAddressZero) {
    const Bytes ramData(24, 0xAB);
    const Bytes flash = image({0x10008000, 0x591, 0x589, 0x58D, 0, 0, 0, 0}, 40);
    // The RAM segment comes first, so taking the first segment would patch the wrong place.
    // Treating the file as a raw image would overwrite offset 28, which holds the program header
    // offset.
    const Bytes before = elf({{0x10000000, ramData}, {0x00000000, flash}});
    write(path("fw.elf"), before);
    std::string err;
    ASSERT_EQ(run(path("fw.elf"), err), 0) << err;
    const Bytes after = read(path("fw.elf"));
    // The flash segment follows the RAM one in the file.
    const size_t vectors = 0x100 + ramData.size();
    Bytes expected = before;
    // The vector table starts at 0x100 + 24 = 280, so word 7 is at file offset 308.
    putWord(expected, vectors + 28, 0xEFFF6F59);
    EXPECT_EQ(after, expected);
}

// Faults: one line on standard error naming the file, a non-zero status, and
// the file as it was.
TEST_F(FwChecksum, RefusesWhatItCannotPatchAndLeavesItAlone) {
    struct Case {
        const char* what;
        Bytes content;
        const char* reason;
    };
    // A full 32 bytes, so the address is the one thing wrong with this segment.
    const Bytes flashAtRam = image({1, 2, 3, 4, 5, 6, 7, 8}, 0);
    const Case cases[] = {
        {"a raw image shorter than the vector table head", Bytes(31, 0x11), "shorter"},
        {"an ELF with nothing at address 0", elf({{0x10000000, flashAtRam}}), "address 0"},
        {"an ELF whose segment at 0 is too short", elf({{0, Bytes(16, 0)}}), "address 0"},
    };
    for (const Case& c : cases) {
        write(path("bad"), c.content);
        std::string err;
        EXPECT_NE(run(path("bad"), err), 0) << c.what;
        EXPECT_EQ(read(path("bad")), c.content) << c.what;
        EXPECT_NE(err.find(path("bad")), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
        // The first newline is also the last character, hence exactly one line. An empty err would
        // pass here too, since npos equals 0 - 1, but the searches above fail on it.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << c.what << ": " << err;
        EXPECT_EQ(access((path("bad") + ".checksum-tmp").c_str(), F_OK), -1) << c.what << ": temporary file left";
    }
    std::string err;
    EXPECT_NE(run(path("missing"), err), 0);
    EXPECT_NE(err.find(path("missing")), std::string::npos) << err;
    // With no file named, the status must be exactly 2, while the faults above need just a
    // non-zero one.
    EXPECT_EQ(run("", err), 2);
}

}  // namespace
