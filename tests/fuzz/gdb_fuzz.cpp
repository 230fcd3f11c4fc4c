// libFuzzer target: any bytes from a GDB client, split into reads at any
// points, get well-formed replies, and the target is touched only inside
// its memory and register file.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gdbstub/packet.h"
#include "gdbstub/session.h"

namespace {

class BoundedTarget : public gdbstub::Target {
public:
    static constexpr uint32_t BASE = 0x10000000, SIZE = 256;
    uint8_t mem[SIZE] = {};
    uint32_t regs[gdbstub::REGISTER_COUNT] = {};

    static bool inside(uint32_t a, uint32_t n) { return n > 0 && a >= BASE && uint64_t{a} - BASE + n <= SIZE; }
    uint32_t readRegister(int n) override {
        if (n < 0 || n >= gdbstub::REGISTER_COUNT)
            abort();
        return regs[n];
    }
    void writeRegister(int n, uint32_t v) override {
        if (n < 0 || n >= gdbstub::REGISTER_COUNT)
            abort();
        regs[n] = v;
    }
    bool readMemory(uint32_t a, uint8_t* out, uint32_t n) override {
        if (n > gdbstub::MAX_PACKET)
            abort();  // the session bounds a read by what a reply can carry
        if (!inside(a, n))
            return false;
        memcpy(out, mem + (a - BASE), n);
        return true;
    }
    bool writeMemory(uint32_t a, const uint8_t* data, uint32_t n) override {
        if (!inside(a, n))
            return false;
        memcpy(mem + (a - BASE), data, n);
        return true;
    }
    bool insertPoint(gdbstub::PointKind k, uint32_t, uint32_t) override {
        if (static_cast<int>(k) < 0 || static_cast<int>(k) > 4)
            abort();
        return true;
    }
    bool removePoint(gdbstub::PointKind, uint32_t, uint32_t) override { return true; }
    void reset() override {}
    bool monitor(const std::string& command, std::string& out) override {
        out = command + "\n";
        return command.size() < 4;
    }
    // With the bytes that framing escapes, for the qXfer pages.
    std::string memoryMap() override { return "<memory-map>#$}*</memory-map>\n"; }
};

// Everything the stub sends is '+', '-' or a whole packet with a good
// checksum.
void checkOutput(const std::string& out) {
    gdbstub::PacketReader reader;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(out[i]);
        if (!reader.inPacket() && c != '$' && c != '+' && c != '-')
            abort();
        const auto e = reader.feed(c);
        if (e == gdbstub::PacketReader::Event::BadPacket || e == gdbstub::PacketReader::Event::Oversized)
            abort();
    }
    if (reader.inPacket())
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BoundedTarget target;
    gdbstub::Session session(target);
    // The first byte picks where reads are cut, so packets arrive in pieces.
    const size_t chunk = size ? 1 + data[0] % 64 : 1;
    for (size_t i = size ? 1 : 0; i < size && !session.over(); i += chunk) {
        session.receive(data + i, std::min(chunk, size - i));
        if (session.run() != gdbstub::Session::Run::Halted) {
            gdbstub::StopReason why;
            why.signal = session.interruptRequested() ? gdbstub::SIG_INT : gdbstub::SIG_TRAP;
            why.watch = data[i] & 1;
            why.watchAddress = BoundedTarget::BASE;
            session.stopped(why);
        }
        checkOutput(session.takeOutput());
    }
    return 0;
}
