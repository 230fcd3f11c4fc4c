// The semihosting operations on their own, against a memory and a host of
// the test's: what each returns, writes and hands the host, and what is
// refused (every name but the console's and the feature file's).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "fwemu/semihosting.h"

namespace {

using namespace fwemu;

// FLASH_WORD lies below RAM, so TestMemory refuses it; a parameter block there stands for one the
// operation can't read.
constexpr uint32_t RAM = 0x10000000, FLASH_WORD = 0x100;
constexpr uint32_t FAILED = 0xFFFFFFFF;
// The trailing underscores keep these names apart from the errno.h macros, which would otherwise
// replace them with their numbers.
constexpr uint32_t EACCES_ = 13, EBADF_ = 9;

// 4096 bytes starting at RAM. read and write check their range and return false outside it; words,
// text and word index the vector unchecked, so a test must keep their addresses inside it.
struct TestMemory : SemihostingMemory {
    std::vector<uint8_t> ram = std::vector<uint8_t>(4096);
    bool read(uint32_t a, uint8_t* out, uint32_t n) override {
        // The order keeps the unsigned arithmetic from wrapping: a - RAM is taken once a is known
        // to be at least RAM, and the length is compared with the bytes left rather than added to
        // the address. At RAM + 4090 with n = 8, 6 bytes are left, so the access is refused whole.
        if (a < RAM || a - RAM > ram.size() || n > ram.size() - (a - RAM))
            return false;
        memcpy(out, &ram[a - RAM], n);
        return true;
    }
    bool write(uint32_t a, const uint8_t* data, uint32_t n) override {
        if (a < RAM || a - RAM > ram.size() || n > ram.size() - (a - RAM))
            return false;
        memcpy(&ram[a - RAM], data, n);
        return true;
    }
    void words(uint32_t a, std::initializer_list<uint32_t> ws) {
        for (uint32_t w : ws) {
            memcpy(&ram[a - RAM], &w, 4);
            a += 4;
        }
    }
    // The extra byte copied is the terminating NUL, which SYS_WRITE0 needs to find the end of the
    // text.
    void text(uint32_t a, const std::string& s) { memcpy(&ram[a - RAM], s.c_str(), s.size() + 1); }
    uint32_t word(uint32_t a) const {
        uint32_t w;
        memcpy(&w, &ram[a - RAM], 4);
        return w;
    }
};

struct TestHost : SemihostingHost {
    std::string out, err, in;
    void output(int stream, const uint8_t* data, size_t size) override {
        (stream == 2 ? err : out).append(reinterpret_cast<const char*>(data), size);
    }
    // The host keeps no read position: the caller passes the offset. With "abc" and a size of 8,
    // offset 0 gives 3 bytes and offset 3 gives 0, the end of the input.
    size_t input(uint64_t offset, uint8_t* o, size_t size) override {
        if (offset >= in.size())
            return 0;
        const size_t n = std::min<size_t>(size, in.size() - offset);
        memcpy(o, in.data() + offset, n);
        return n;
    }
    uint32_t timeAtPowerOn() override { return 1000000; }
    std::string commandLine() override { return "image.elf"; }
};

class Semihost : public ::testing::Test {
protected:
    Semihosting::Outcome call(uint32_t op, uint32_t param, uint64_t cycles = 0) {
        return s.call(op, param, cycles, memory, host);
    }
    // Expects rather than asserts, because a gtest ASSERT can't be used in a function that returns
    // a value; a wrong outcome is reported and its r0 still returned.
    uint32_t r0(uint32_t op, uint32_t param, uint64_t cycles = 0) {
        const Semihosting::Outcome o = call(op, param, cycles);
        EXPECT_EQ(o.kind, Semihosting::Outcome::Done) << o.line;
        return o.r0;
    }
    // SYS_OPEN of `name` in `mode`.
    uint32_t open(const std::string& name, uint32_t mode) {
        // Overwrites the three words at RAM and the text at RAM + 0x200, so a test must build its
        // own parameter block after opening, not before. The length passed leaves out the NUL.
        memory.text(RAM + 0x200, name);
        memory.words(RAM, {RAM + 0x200, mode, static_cast<uint32_t>(name.size())});
        return r0(0x01, RAM);
    }
    uint32_t errnoNow() { return r0(0x13, 0); }
    Semihosting s;
    TestMemory memory;
    TestHost host;
};

TEST_F(Semihost, TheConsoleWritesAndReads) {
    // One name gives three streams, chosen by the mode: 0 for input, 4 for output, 8 for standard
    // error.
    const uint32_t in = open(":tt", 0), out = open(":tt", 4), err = open(":tt", 8);
    EXPECT_NE(in, FAILED);
    EXPECT_NE(out, in);
    EXPECT_NE(err, out);
    for (uint32_t h : {in, out, err})
        EXPECT_EQ(r0(0x09, (memory.words(RAM, {h}), RAM)), 1u) << "SYS_ISTTY " << h;
    // SYS_WRITE returns the bytes not written; standard error apart.
    memory.text(RAM + 0x300, "hello");
    memory.words(RAM, {out, RAM + 0x300, 5});
    EXPECT_EQ(r0(0x05, RAM), 0u);
    // Four of the five letters, so that host.err ends as "hell" and can't be mistaken for the text
    // sent to the output.
    memory.words(RAM, {err, RAM + 0x300, 4});
    EXPECT_EQ(r0(0x05, RAM), 0u);
    memory.text(RAM + 0x300, " there\n");
    EXPECT_EQ(r0(0x04, RAM + 0x300), 0u);  // SYS_WRITE0
    memory.text(RAM + 0x300, "!");
    EXPECT_EQ(r0(0x03, RAM + 0x300), 0u);  // SYS_WRITEC
    EXPECT_EQ(host.out, "hello there\n!");
    EXPECT_EQ(host.err, "hell");
    // SYS_READ returns the bytes not read: 3 of 8 here, then all 8 at the end.
    host.in = "abc";
    memory.words(RAM, {in, RAM + 0x400, 8});
    // The handle's position moves on by the 3 bytes read, so the same block used again below finds
    // nothing left and returns all 8.
    EXPECT_EQ(r0(0x06, RAM), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&memory.ram[0x400]), 3), "abc");
    EXPECT_EQ(r0(0x06, RAM), 8u);
    EXPECT_EQ(r0(0x07, 0), FAILED) << "SYS_READC at the end of the input";
    // A write to the input, or a read of the output: refused.
    memory.words(RAM, {in, RAM + 0x300, 1});
    // A refused write reports its one byte as not written, not FAILED; errno tells why.
    EXPECT_EQ(r0(0x05, RAM), 1u);
    EXPECT_EQ(errnoNow(), EBADF_);
    memory.words(RAM, {out});
    EXPECT_EQ(r0(0x02, RAM), 0u) << "SYS_CLOSE";
    memory.words(RAM, {77});
    EXPECT_EQ(r0(0x02, RAM), FAILED);
    EXPECT_EQ(errnoNow(), EBADF_);
}

TEST_F(Semihost, TheFeatureFileSaysExitExtendedAndStderrApart) {
    const uint32_t h = open(":semihosting-features", 0);
    ASSERT_NE(h, FAILED);
    memory.words(RAM, {h});
    // Four magic bytes and one byte of feature bits.
    EXPECT_EQ(r0(0x0C, RAM), 5u) << "SYS_FLEN";
    EXPECT_EQ(r0(0x09, RAM), 0u) << "SYS_ISTTY";
    memory.words(RAM, {h, RAM + 0x400, 8});
    // 8 asked for, 5 in the file, so 3 not read.
    EXPECT_EQ(r0(0x06, RAM), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&memory.ram[0x400]), 5), std::string("SHFB\x03", 5));
    memory.words(RAM, {h, 4});
    // Offset 4 is the feature byte, the last one: the next read gets 1 byte of 8 and returns 7.
    EXPECT_EQ(r0(0x0A, RAM), 0u) << "SYS_SEEK";
    memory.words(RAM, {h, RAM + 0x400, 8});
    EXPECT_EQ(r0(0x06, RAM), 7u);
    EXPECT_EQ(memory.ram[0x400], 3);
    memory.words(RAM, {h});
    EXPECT_EQ(r0(0x02, RAM), 0u);
    EXPECT_EQ(open(":semihosting-features", 4), FAILED) << "opened for writing";
}

TEST_F(Semihost, NothingOfTheHostsOpens) {
    // Every other name, and the operations on the host's files and shell,
    // fail with EACCES.
    for (const char* name : {"/etc/passwd", "../x", "out.txt", ":tty", ""}) {
        EXPECT_EQ(open(name, 4), FAILED) << name;
        EXPECT_EQ(errnoNow(), EACCES_) << name;
    }
    memory.text(RAM + 0x200, "/tmp/x");
    // One block serves all four operations: address and length of a name, then the same again for
    // the second name a rename takes. "/tmp/x" is 6 characters.
    memory.words(RAM, {RAM + 0x200, 6, RAM + 0x200, 6});
    for (uint32_t op : {0x0Du, 0x0Eu, 0x0Fu, 0x12u}) {
        // The previous operation leaves EACCES behind; without clearing it, one that failed
        // without setting errno would still pass.
        s.clear();
        EXPECT_EQ(r0(op, RAM), FAILED) << "operation " << op;
        EXPECT_EQ(errnoNow(), EACCES_) << "operation " << op;
    }
}

TEST_F(Semihost, TimeAndTheCommandLine) {
    // At 48 MHz a centisecond is 480000 cycles: 3 seconds make 300 and the other term 7.
    EXPECT_EQ(r0(0x10, 0, 48000000 * 3 + 480000 * 7), 307u) << "SYS_CLOCK, centiseconds";
    // Whole seconds of cycles added to the host's time at power-on: 1000000 + 5.
    EXPECT_EQ(r0(0x11, 0, 48000000ull * 5), 1000005u) << "SYS_TIME";
    EXPECT_EQ(r0(0x31, 0), 48000000u) << "SYS_TICKFREQ";
    // The count needs more than 32 bits, to show that both words are written, the low one first.
    EXPECT_EQ(r0(0x30, RAM + 0x10, 0x123456789ull), 0u) << "SYS_ELAPSED";
    EXPECT_EQ(memory.word(RAM + 0x10), 0x23456789u);
    EXPECT_EQ(memory.word(RAM + 0x14), 0x1u);
    memory.words(RAM, {RAM + 0x100, 64});
    EXPECT_EQ(r0(0x15, RAM), 0u) << "SYS_GET_CMDLINE";
    EXPECT_STREQ(reinterpret_cast<const char*>(&memory.ram[0x100]), "image.elf");
    // The block's size word is replaced by the length of the line, 9 without its NUL.
    EXPECT_EQ(memory.word(RAM + 4), 9u);
    memory.words(RAM, {RAM + 0x100, 5});
    EXPECT_EQ(r0(0x15, RAM), FAILED) << "a buffer too short";
    // SYS_HEAPINFO: zeros, so that the firmware keeps its own layout.
    memory.words(RAM + 0x20, {1, 2, 3, 4});
    // The parameter is a pointer to a pointer: the word at RAM gives the address of the four-word
    // block, filled with non-zero values above so that the zeros must have been written.
    memory.words(RAM, {RAM + 0x20});
    EXPECT_EQ(r0(0x16, RAM), 0u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(memory.word(RAM + 0x20 + 4 * i), 0u);
    // A block outside memory fails with EFAULT rather than stopping the chip.
    EXPECT_EQ(r0(0x05, FLASH_WORD), FAILED);
    EXPECT_EQ(errnoNow(), 14u);
}

TEST_F(Semihost, Exits) {
    const struct {
        uint32_t op, reason, code;
        int status;
        const char* line;  // part of the line; nullptr: none
    } cases[] = {
        {0x18, 0x20026, 0, 0, nullptr},             // SYS_EXIT, ApplicationExit: 0
        {0x20, 0x20026, 0, 0, nullptr},             // SYS_EXIT_EXTENDED with 0
        {0x20, 0x20026, 42, 42, nullptr},           // and with a code
        {0x20, 0x20026, 0x1FF, 0xFF, nullptr},      // a code past a byte: its low byte
        {0x18, 0x20023, 0, 1, "reason 0x20023 (RunTimeErrorUnknown)"},
        {0x20, 0x20024, 5, 1, "reason 0x20024 (InternalError), code 5"},
        {0x18, 0x12345, 0, 1, "reason 0x12345 (not one ARM's semihosting defines)"},
    };
    for (const auto& c : cases) {
        memory.words(RAM, {c.reason, c.code});
        // SYS_EXIT takes the reason itself as its parameter, SYS_EXIT_EXTENDED the address of a
        // block with reason and code; the block written above goes unused by the first.
        const Semihosting::Outcome o = call(c.op, c.op == 0x18 ? c.reason : RAM);
        EXPECT_EQ(o.kind, Semihosting::Outcome::Exit) << c.reason;
        EXPECT_EQ(o.status, c.status) << c.reason;
        if (c.line)
            EXPECT_NE(o.line.find(c.line), std::string::npos) << o.line;
        else
            EXPECT_EQ(o.line, "");
    }
    // An operation number that isn't known is a fault naming it, not a FAILED return the firmware
    // could miss.
    const Semihosting::Outcome o = call(0x99, 0);
    EXPECT_EQ(o.kind, Semihosting::Outcome::Fault);
    EXPECT_NE(o.line.find("0x99"), std::string::npos) << o.line;
}

TEST_F(Semihost, StateRoundTrip) {
    host.in = "xyz";
    EXPECT_EQ(r0(0x07, 0), uint32_t{'x'});
    const uint32_t h = open(":semihosting-features", 0);
    // Fails on purpose, so that errno holds EACCES when saved, next to an input position of 1 and
    // an open feature file.
    EXPECT_EQ(open("/x", 0), FAILED);
    std::vector<uint8_t> bytes;
    StateWriter w(bytes);
    s.saveState(w);
    Semihosting other;
    StateReader r(bytes.data(), bytes.size());
    other.loadState(r);
    ASSERT_TRUE(r.ok()) << r.error();
    // The fixture's helpers call s, so the loaded state has to be put there for the checks below
    // to use it.
    s = other;
    EXPECT_EQ(errnoNow(), EACCES_);
    EXPECT_EQ(r0(0x07, 0), uint32_t{'y'}) << "the input goes on where it was";
    memory.words(RAM, {h});
    EXPECT_EQ(r0(0x0C, RAM), 5u) << "the feature file is still open";
}

}  // namespace
