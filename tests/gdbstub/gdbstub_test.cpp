// The GDB remote protocol library against a made-up target: framing,
// replies, malformed input and the run/stop hand-over.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "gdbstub/packet.h"
#include "gdbstub/session.h"

namespace gdbstub {
namespace {

// 64 bytes of memory at 0x1000, registers holding 0x100 + n, points kept
// in a set; `monitor ping` answers; the memory map is `map`, none unless set.
class FakeTarget : public Target {
public:
    static constexpr uint32_t BASE = 0x1000;
    // Register n starts as 0x100 + n, so a value seen in a reply names its register: the program
    // counter, number 15, reads 0x10f until something writes it.
    uint32_t regs[REGISTER_COUNT];
    uint8_t mem[64];
    // The key is kind, address and length together, so two kinds of point at the same address are
    // separate entries and each has to be removed on its own.
    std::set<std::tuple<int, uint32_t, uint32_t>> points;
    int resets = 0;
    std::string map;

    FakeTarget() {
        for (int r = 0; r < REGISTER_COUNT; ++r)
            regs[r] = 0x100u + static_cast<uint32_t>(r);
        for (int i = 0; i < 64; ++i)
            mem[i] = static_cast<uint8_t>(i);
    }
    uint32_t readRegister(int n) override { return regs[n]; }
    void writeRegister(int n, uint32_t v) override { regs[n] = v; }
    // The sum is done in 64 bits so that a huge size cannot wrap round and look small. The address
    // test comes first because a - BASE would itself wrap for an address below BASE. For 0x103f,
    // size 1 gives 63 + 1 = 64 and fits, while size 2 gives 65 and does not. A size of zero passes
    // at any address from 0x1000 to 0x1040.
    bool inside(uint32_t a, uint32_t size) const { return a >= BASE && a - BASE + uint64_t{size} <= sizeof mem; }
    bool readMemory(uint32_t a, uint8_t* out, uint32_t size) override {
        if (!inside(a, size))
            return false;
        std::copy(mem + (a - BASE), mem + (a - BASE) + size, out);
        return true;
    }
    // The range is checked before anything is copied, so a refused write leaves every byte as it
    // was. The flash and malformed-input tests rely on that when they look at memory afterwards.
    bool writeMemory(uint32_t a, const uint8_t* data, uint32_t size) override {
        if (!inside(a, size))
            return false;
        std::copy(data, data + size, mem + (a - BASE));
        return true;
    }
    bool insertPoint(PointKind k, uint32_t a, uint32_t len) override {
        // Software points are accepted at any address, which is why Z0 at 0x8000 succeeds in the
        // tests. The other kinds must lie within the 64 bytes, so Z4 at 0x2000 is turned down
        // here.
        if (k != PointKind::Software && !inside(a, len))
            return false;
        // The second half of the insert result is false when the same point is already there, and
        // that is what turns a repeated Z packet into an error reply.
        return points.insert({static_cast<int>(k), a, len}).second;
    }
    bool removePoint(PointKind k, uint32_t a, uint32_t len) override {
        // Erase returns how many entries went, 0 or 1 for a set, so removing a point that was
        // never inserted, or was removed before, reports failure.
        return points.erase({static_cast<int>(k), a, len}) == 1;
    }
    void reset() override { ++resets; }
    // Any command but `ping` is declined with `out` left alone. `reset` and `help` are declined
    // here too, so the answers the tests get to those come from the session itself.
    bool monitor(const std::string& command, std::string& out) override {
        if (command != "ping")
            return false;
        out = "pong\n";
        return true;
    }
    std::string memoryMap() override { return map; }
    bool reverse = false;
    bool reversible() override { return reverse; }
};

// Passes the bytes in as one block and collects what the session wrote in return. Output is taken
// out as it is read, so each call sees the answer to its own bytes and nothing from earlier ones.
std::string feed(Session& s, const std::string& bytes) {
    s.receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return s.takeOutput();
}

// A packet as the client frames it, and the acknowledged reply to it.
std::string ask(Session& s, const std::string& payload) { return feed(s, framePacket(payload)); }
// The '+' acknowledges the client's packet and stands outside the frame. Once no-ack mode is on it
// is gone, and tests then compare with framePacket alone.
std::string answer(const std::string& payload) {
    std::string out = "+";
    out += framePacket(payload);
    return out;
}

TEST(GdbFraming, ReaderEvents) {
    using E = PacketReader::Event;
    // The checksum is the sum of the payload bytes modulo 256, taken as sent, before unescaping.
    // "qC" is 0x71 + 0x43 = 0xb4. In the escaped row '}' and 0x03 both count towards 0x9f, and the
    // pair decodes to 0x03 ^ 0x20 = 0x23, which is '#'.
    const struct {
        const char* name;
        std::string bytes;
        // A packet abandoned because a new '$' arrived has no event of its own, so the two restart
        // rows list a single Packet and no BadPacket.
        std::vector<E> events;  // the events other than None, in order
        std::string lastPacket;
    } cases[] = {
        {"plain packet", "$g#67", {E::Packet}, "g"},
        {"upper-case checksum digits", "$qC#B4", {E::Packet}, "qC"},
        {"acks and the interrupt byte", "+-\x03", {E::Ack, E::Nack, E::Interrupt}, ""},
        {"noise before a packet is skipped", "xyz$g#67", {E::Packet}, "g"},
        {"bad checksum", "$g#68", {E::BadPacket}, ""},
        {"non-hex checksum", "$g#6z", {E::BadPacket}, ""},
        {"escaped byte", "$X0,1:}\x03#9f", {E::Packet}, "X0,1:#"},
        {"a new '$' restarts the packet", "$m0,4$g#67", {E::Packet}, "g"},
        {"a new '$' cuts a checksum short", "$m0,4#6$g#67", {E::Packet}, "g"},
        {"0x03 inside a packet is data", std::string("$\x03#03", 5), {E::Packet}, "\x03"},
        {"empty packet", "$#00", {E::Packet}, ""},
    };
    for (const auto& c : cases) {
        // A new reader for each row, so that a half-read packet or old contents cannot carry over
        // into the next.
        PacketReader r;
        std::vector<E> seen;
        for (const char b : c.bytes)
            if (const E e = r.feed(static_cast<uint8_t>(b)); e != E::None)
                seen.push_back(e);
        EXPECT_EQ(seen, c.events) << c.name;
        // The packet text is compared just when the row ends in a complete packet. For the other
        // rows lastPacket is a filler and is not looked at.
        if (!c.events.empty() && c.events.back() == E::Packet) {
            EXPECT_EQ(r.packet(), c.lastPacket) << c.name;
        }
        // Every row ends between packets, including those with a bad checksum: the second checksum
        // character closes the packet whether or not the digits are right.
        EXPECT_FALSE(r.inPacket()) << c.name;
    }
}

TEST(GdbFraming, FrameEscapesAndSums) {
    EXPECT_EQ(framePacket("OK"), "$OK#9a");
    EXPECT_EQ(framePacket(""), "$#00");
    // '#', '$', '}' and '*' go out escaped, and the reader gets them back.
    const std::string awkward = "a#b$c}d*e";
    const std::string framed = framePacket(awkward);
    // The search starts at 1 to pass over the opening '$'. The first special byte after it must be
    // the '#' before the two checksum digits. Here 9 bytes with 4 escaped make 13, the whole frame
    // is 17, and the '#' sits at 14. '}' is not searched for, since it is the escape mark itself.
    EXPECT_EQ(framed.find_first_of("#$*", 1), framed.size() - 3);
    PacketReader r;
    // Overwritten at each byte, so after the loop it holds what the final checksum digit produced.
    PacketReader::Event last = PacketReader::Event::None;
    for (const char b : framed)
        last = r.feed(static_cast<uint8_t>(b));
    ASSERT_EQ(last, PacketReader::Event::Packet);
    EXPECT_EQ(r.packet(), awkward);
}

TEST(GdbFraming, OversizedPacketIsDroppedWhole) {
    PacketReader r;
    // One byte over the limit, the smallest payload that must be refused.
    const std::string big = framePacket(std::string(MAX_PACKET + 1, 'a'));
    std::vector<PacketReader::Event> seen;
    for (const char b : big + framePacket("g"))
        if (const auto e = r.feed(static_cast<uint8_t>(b)); e != PacketReader::Event::None)
            seen.push_back(e);
    // Exactly two events: the surplus bytes and the checksum of the big packet produce nothing
    // further, and the reader is ready for the '$' that follows directly.
    EXPECT_EQ(seen, (std::vector{PacketReader::Event::Oversized, PacketReader::Event::Packet}));
    EXPECT_EQ(r.packet(), "g");
}

TEST(GdbSession, Replies) {
    // Registers travel as 8 hex digits each, lowest byte first, in register order. Register 0
    // holds 0x100 and becomes "00010000". The buffer has 9 bytes for the 8 digits and the
    // terminator.
    const std::string allRegs = [] {
        std::string s;
        char b[9];
        for (int r = 0; r < REGISTER_COUNT; ++r) {
            const uint32_t v = 0x100u + static_cast<uint32_t>(r);
            snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 255, v >> 8 & 255, v >> 16 & 255, v >> 24);
            s += b;
        }
        return s;
    }();
    // The rows run in order on one session and one target, so moving them changes results: the
    // second Z0 fails because the first succeeded, and the reads of registers and memory precede
    // the writes that would alter them. E0e is the answer when the memory range is refused, E16
    // when a number or a point is.
    const struct {
        std::string packet, reply;
    } cases[] = {
        {"?", "S05"},
        {"g", allRegs},
        {"pf", "0f010000"},
        {"p14", "14010000"},
        {"p15", "E16"},  // past the last register
        {"m1000,4", "00010203"},
        {"m103e,2", "3e3f"},
        {"m103f,2", "E0e"},  // one byte past the end
        {"mfff,1", "E0e"},
        {"mffffffff,2", "E0e"},  // wraps round
        {"m1000,0", ""},
        {"M1001,2:aabb", "OK"},
        {"X1000,0:", "OK"},
        {"M2000,1:00", "E0e"},
        {"Pf=78563412", "OK"},
        {"Z0,8000,2", "OK"},
        {"Z0,8000,2", "E16"},  // already there
        {"z0,8000,2", "OK"},
        {"z0,8000,2", "E16"},
        {"Z2,1004,4", "OK"},
        {"Z3,1004,4", "OK"},
        {"Z4,2000,4", "E16"},  // the target refuses it
        {"Z5,1000,4", ""},     // no such type
        {"vCont?", "vCont;c;C;s;S"},
        {"vMustReplyEmpty", ""},
        {"qAttached", "1"},
        {"qOffsets", ""},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qRcmd," + toHex("ping"), "OK"},
        {"Hg0", "OK"},
        {"!", ""},
        {"bc", ""},
    };
    FakeTarget t;
    Session s(t);
    for (const auto& c : cases) {
        std::string got = ask(s, c.packet);
        // Monitor output comes first, in its own 'O' packet.
        if (c.packet.rfind("qRcmd", 0) == 0) {
            std::string output = "O";
            output += toHex("pong\n");
            // One '+' covers the request, then two packets follow, the output and the final OK.
            // Neither waits for the client to acknowledge the other.
            EXPECT_EQ(got, answer(output) + framePacket("OK"));
            continue;
        }
        EXPECT_EQ(got, answer(c.reply)) << c.packet;
    }
    EXPECT_EQ(t.mem[1], 0xaa);
    EXPECT_EQ(t.mem[2], 0xbb);
    // The value in the packet is lowest byte first, so the digits 78563412 store 0x12345678.
    EXPECT_EQ(t.regs[REG_PC], 0x12345678u);
    EXPECT_EQ(t.points.size(), 2u);  // the two watchpoints
}

TEST(GdbSession, WritesAllRegistersAndBinaryMemory) {
    FakeTarget t;
    Session s(t);
    // Each register gets the bytes r, 0, 0, 0x80, which read lowest first is 0x80000000 + r. The
    // set top bit and the differing low byte would show up a wrong byte order or a shifted
    // register.
    std::string regs;
    for (int r = 0; r < REGISTER_COUNT; ++r)
        regs += toHex(std::string{static_cast<char>(r), 0, 0, static_cast<char>(0x80)});
    EXPECT_EQ(ask(s, "G" + regs), answer("OK"));
    EXPECT_EQ(t.regs[0], 0x80000000u);
    EXPECT_EQ(t.regs[REG_CONTROL], 0x80000014u);
    // Binary data holding the bytes that framing escapes.
    EXPECT_EQ(ask(s, std::string("X1010,4:#$}*")), answer("OK"));
    // The length of 4 in the packet counts bytes after unescaping. On the wire these four take
    // eight, so a length checked against the raw frame would reject the write.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t.mem + 16), 4), "#$}*");
}

TEST(GdbSession, TargetDescriptionInChunks) {
    FakeTarget t;
    Session s(t);
    std::string xml;
    // The bound stops a session that never sends a last page from hanging the test; the document
    // would then come out wrong in the comparison below.
    for (int guard = 0; guard < 100; ++guard) {
        // Asks for 0x40 bytes from the offset already reached, in hex. The length of the text so
        // far is the next offset, which holds because the pages join without gaps or overlap.
        const std::string out = ask(s, "qXfer:features:read:target.xml:" + [&] {
            char b[32];
            snprintf(b, sizeof b, "%zx,40", xml.size());
            return std::string(b);
        }());
        PacketReader r;
        for (const char b : out.substr(1))
            r.feed(static_cast<uint8_t>(b));
        // Stops the test before the code below takes the first character and the rest of an empty
        // packet, which would throw.
        ASSERT_FALSE(r.packet().empty());
        xml += r.packet().substr(1);
        if (r.packet()[0] == 'l')
            break;
        ASSERT_EQ(r.packet()[0], 'm');
    }
    EXPECT_EQ(xml, targetXml());
    for (const char* reg : {"\"r12\"", "\"sp\"", "\"pc\"", "\"xpsr\"", "\"msp\"", "\"psp\"", "\"primask\"",
                            "\"control\"", "org.gnu.gdb.arm.m-profile"})
        EXPECT_NE(xml.find(reg), std::string::npos) << reg;
}

// Whatever arrives, the reply is an error, a '-' or nothing, and the
// target is left alone.
TEST(GdbSession, MalformedInput) {
    // A framed but unusable request is acknowledged and answered E16, whereas a bad checksum gets
    // a bare '-' and an unfinished packet gets silence. The length 2000 row gives E16 and not E0e,
    // although the range also lies outside memory, so the size is judged before the target is
    // asked.
    const struct {
        const char* name;
        std::string bytes, output;
    } cases[] = {
        {"bad checksum", "$g#00", "-"},
        {"checksum cut short", "$g#6", ""},
        {"packet never ended", "$m1000,4", ""},
        {"oversized", framePacket(std::string(MAX_PACKET + 10, 'M')), answer("E16")},
        {"m without a length", framePacket("m1000"), answer("E16")},
        {"m with junk", framePacket("m10zz,4"), answer("E16")},
        {"m length too big for a reply", framePacket("m1000,2000"), answer("E16")},
        {"m address of 9 digits", framePacket("m100001000,4"), answer("E16")},
        {"M odd hex", framePacket("M1000,1:a"), answer("E16")},
        {"M length mismatch", framePacket("M1000,2:aa"), answer("E16")},
        {"M without data", framePacket("M1000,1"), answer("E16")},
        {"X too little data", framePacket("X1000,4:ab"), answer("E16")},
        {"G short", framePacket("G0000"), answer("E16")},
        {"P without value", framePacket("P1="), answer("E16")},
        {"P short value", framePacket("P1=12"), answer("E16")},
        {"p no number", framePacket("p"), answer("E16")},
        {"Z without address", framePacket("Z0"), answer("E16")},
        {"Z with a condition", framePacket("Z0,8000,2;X1,0"), answer("E16")},
        {"c to junk", framePacket("cxyz"), answer("E16")},
        {"vCont unknown action", framePacket("vCont;t"), answer("E16")},
        {"qRcmd odd hex", framePacket("qRcmd,123"), answer("E16")},
        {"qXfer without range", framePacket("qXfer:features:read:target.xml:"), answer("E16")},
        {"interrupt while halted", "\x03", ""},
    };
    for (const auto& c : cases) {
        // A new target and session for each row, so the checks below can compare with the starting
        // values.
        FakeTarget t;
        Session s(t);
        EXPECT_EQ(feed(s, c.bytes), c.output) << c.name;
        // The rows include resume packets with bad arguments; those must leave the session halted,
        // or the caller would start running the target on a garbled command.
        EXPECT_EQ(s.run(), Session::Run::Halted) << c.name;
        EXPECT_FALSE(s.over()) << c.name;
        EXPECT_EQ(t.regs[REG_PC], 0x10fu) << c.name;
        // Memory and the program counter are where a partly accepted M, X or c would show. After
        // the unfinished packets the '$' of the next request is what brings the reader back.
        EXPECT_EQ(t.mem[0], 0) << c.name;
        // The session still answers afterwards.
        EXPECT_EQ(ask(s, "pf"), answer("0f010000")) << c.name;
    }
}

TEST(GdbSession, RunStopAndInterrupt) {
    FakeTarget t;
    Session s(t);
    // Continue from an address: no reply until the target stops.
    EXPECT_EQ(ask(s, "c2000"), "+");
    // The session does not run anything itself: it records the wish, and the owner reads run(),
    // executes, and reports back through stopped() or exited().
    EXPECT_EQ(s.run(), Session::Run::Continue);
    EXPECT_EQ(t.regs[REG_PC], 0x2000u);
    EXPECT_FALSE(s.interruptRequested());
    // The interrupt byte has no reply of its own. It raises a flag for the running side to notice,
    // and the client hears back when stopped() is called.
    EXPECT_EQ(feed(s, "\x03"), "");
    EXPECT_TRUE(s.interruptRequested());
    s.stopped({SIG_INT});
    EXPECT_EQ(s.takeOutput(), framePacket("S02"));
    EXPECT_EQ(s.run(), Session::Run::Halted);
    // Reporting the stop clears the request; left set, it would interrupt the next run at once.
    EXPECT_FALSE(s.interruptRequested());

    // The signal becomes two hex digits after S. A watchpoint hit turns the reply into T with the
    // kind and the address in hex without leading zeros, so 0x20 is sent as "20". In "vCont;s:1;c"
    // the first action decides, hence Step.
    const struct {
        std::string packet;
        Session::Run run;
        StopReason stop;
        std::string reply;
    } cases[] = {
        {"s", Session::Run::Step, {SIG_TRAP}, "S05"},
        {"vCont;s:1;c", Session::Run::Step, {SIG_TRAP}, "S05"},
        {"vCont;c", Session::Run::Continue, {SIG_SEGV}, "S0b"},
        {"vCont;C05", Session::Run::Continue, {SIG_ILL}, "S04"},
        {"vCont;S0b", Session::Run::Step, {SIG_BUS}, "S0a"},
        {"c", Session::Run::Continue, {SIG_TRAP, true, PointKind::WatchWrite, 0x10000004}, "T05watch:10000004;"},
        {"c", Session::Run::Continue, {SIG_TRAP, true, PointKind::WatchRead, 0x20}, "T05rwatch:20;"},
        {"c", Session::Run::Continue, {SIG_TRAP, true, PointKind::WatchAccess, 0x1000}, "T05awatch:1000;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(s, c.packet), "+") << c.packet;
        EXPECT_EQ(s.run(), c.run) << c.packet;
        // A packet while running is refused without touching the target.
        EXPECT_EQ(ask(s, "Pf=00000000"), answer("E16")) << c.packet;
        // Brings the session back to halted, which the next row needs before its own resume packet
        // can be accepted.
        s.stopped(c.stop);
        EXPECT_EQ(s.takeOutput(), framePacket(c.reply)) << c.packet;
        EXPECT_EQ(ask(s, "?"), answer(c.reply)) << c.packet;  // the last stop, again
    }
    // Still the address from the first continue: the refused writes of zero never landed, and
    // resuming without an address leaves the counter alone.
    EXPECT_EQ(t.regs[REG_PC], 0x2000u);
}

// bs and bc only where the target can run backwards, and said so in
// qSupported; the stop at the history's beginning says so.
TEST(GdbSession, ReverseExecution) {
    FakeTarget plain;
    Session forward(plain);
    // The default of `reverse` is false, so this target offers neither packet and must answer both
    // with an empty reply, the protocol's way of saying unsupported.
    EXPECT_EQ(ask(forward, "qSupported").find("Reverse"), std::string::npos);
    for (const char* p : {"bs", "bc"}) {
        EXPECT_EQ(ask(forward, p), answer("")) << p;
        EXPECT_EQ(forward.run(), Session::Run::Halted) << p;
    }

    FakeTarget t;
    t.reverse = true;
    Session s(t);
    const std::string supported = ask(s, "qSupported:multiprocess+;swbreak+");
    EXPECT_NE(supported.find(";ReverseStep+;ReverseContinue+"), std::string::npos) << supported;
    // Monitor output is hex inside its packet, so the word is searched for in its hex form.
    EXPECT_NE(ask(s, "qRcmd," + toHex("help")).find(toHex("history")), std::string::npos);
    // The flag is the one thing set here; the 05 in the expected reply comes from the default
    // signal of a StopReason.
    StopReason begin;
    begin.historyBegin = true;
    const struct {
        std::string packet;
        Session::Run run;
        StopReason stop;
        std::string reply;
    } cases[] = {
        {"bs", Session::Run::ReverseStep, {SIG_TRAP}, "S05"},
        {"bc", Session::Run::ReverseContinue, {SIG_TRAP, true, PointKind::WatchWrite, 0x10000004}, "T05watch:10000004;"},
        {"bc", Session::Run::ReverseContinue, {SIG_INT}, "S02"},
        {"bc", Session::Run::ReverseContinue, begin, "T05replaylog:begin;"},
        {"bs", Session::Run::ReverseStep, begin, "T05replaylog:begin;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(s, c.packet), "+") << c.packet;
        EXPECT_EQ(s.run(), c.run) << c.packet;
        EXPECT_EQ(ask(s, "g"), answer("E16")) << c.packet;  // running (backwards): no packets
        s.stopped(c.stop);
        EXPECT_EQ(s.takeOutput(), framePacket(c.reply)) << c.packet;
        EXPECT_EQ(ask(s, "?"), answer(c.reply)) << c.packet;
    }
    // A forward stop after that is an ordinary one again.
    EXPECT_EQ(ask(s, "c"), "+");
    s.stopped({SIG_TRAP});
    EXPECT_EQ(s.takeOutput(), framePacket("S05"));
    // This session does support reverse execution, so the empty replies show that the names must
    // match in full and that "bs1" is not taken as "bs" with an argument.
    for (const char* p : {"b", "bx", "bs1"})
        EXPECT_EQ(ask(s, p), answer("")) << p;
}

TEST(GdbSession, AcksResendAndNoAckMode) {
    FakeTarget t;
    Session s(t);
    EXPECT_EQ(ask(s, "pf"), answer("0f010000"));
    // The resent packet comes without a '+', since the '-' was not a packet to acknowledge.
    EXPECT_EQ(feed(s, "-"), framePacket("0f010000"));  // the client asks again
    EXPECT_EQ(feed(s, "+"), "");
    // The reply that turns acknowledgements off is itself still acknowledged; the change holds
    // from the next packet on.
    EXPECT_EQ(ask(s, "QStartNoAckMode"), answer("OK"));
    EXPECT_EQ(ask(s, "pf"), framePacket("0f010000"));
    EXPECT_EQ(feed(s, "$g#00"), "");  // bad checksum: dropped without a '-'
    // The last reply has not been resent yet, so it is the mode that makes the '-' count for
    // nothing here.
    EXPECT_EQ(feed(s, "-"), "");
}

// A '-' gets the last reply again, once: a storm of them (or '-' and '+'
// mixed) before the next packet gets one copy, not one for each.
TEST(GdbSession, NakResendsTheLastReplyOnce) {
    FakeTarget t;
    Session s(t);
    EXPECT_EQ(feed(s, "-"), "") << "nothing to resend yet";
    EXPECT_EQ(ask(s, "m1000,20"), answer(toHex(t.mem, 32)));
    EXPECT_EQ(feed(s, std::string(4096, '-')), framePacket(toHex(t.mem, 32)));
    // The '+' in between does not renew the right to a resend; a new reply does, as the next lines
    // show.
    EXPECT_EQ(feed(s, "-+-+--"), "");
    // The next reply may be resent once in its turn, a stop reply as well.
    EXPECT_EQ(ask(s, "pf"), answer("0f010000"));
    EXPECT_EQ(feed(s, "--"), framePacket("0f010000"));
    EXPECT_EQ(ask(s, "c"), "+");
    s.stopped({SIG_TRAP});
    // The joined output holds the stop reply twice, once as first sent and once for the hundred
    // '-' together.
    EXPECT_EQ(s.takeOutput() + feed(s, std::string(100, '-')), framePacket("S05") + framePacket("S05"));
}

// `ask` for each page of a qXfer read from offset 0, `chunk` bytes at a
// time: the pages joined, checked to be 'm' until the last, 'l'.
std::string xferAll(Session& s, const std::string& request, uint32_t chunk) {
    std::string doc;
    // Enough for the longest use here, 79 pages when the map is read one byte at a time, and still
    // an end if no 'l' comes.
    for (int guard = 0; guard < 1000; ++guard) {
        char range[32];
        // `request` has to end right where the offset belongs, after the annex and its colon. The
        // offset counts unescaped bytes, as the session does.
        snprintf(range, sizeof range, "%zx,%x", doc.size(), chunk);
        const std::string out = ask(s, request + range);
        PacketReader r;
        for (const char b : out.substr(1))
            r.feed(static_cast<uint8_t>(b));
        EXPECT_FALSE(r.packet().empty()) << out;
        // ASSERT macros need a function returning void, so the failure is recorded first and the
        // early return keeps substr and [0] off an empty packet.
        if (r.packet().empty())
            return doc;
        doc += r.packet().substr(1);
        if (r.packet()[0] == 'l')
            return doc;
        EXPECT_EQ(r.packet()[0], 'm') << out;
        // The size less the leading 'm' is counted after unescaping; the frame on the wire may be
        // longer than the chunk.
        EXPECT_LE(r.packet().size() - 1, chunk);
    }
    ADD_FAILURE() << "no last page";
    return doc;
}

TEST(GdbSession, MemoryMapInPages) {
    FakeTarget t;
    // Bytes that framing escapes come back as they were.
    t.map = "<memory-map><memory type=\"ram\" start=\"0x1000\" length=\"0x40\"/></memory-map>#$}*\n";
    Session s(t);
    EXPECT_NE(ask(s, "qSupported:xmlRegisters=arm").find("qXfer:memory-map:read+"), std::string::npos);
    // The map is 79 bytes, so these sizes give 79 pages, 12 pages, 2 pages and a single one.
    for (const uint32_t chunk : {1u, 7u, 0x40u, 0x1000u})
        EXPECT_EQ(xferAll(s, "qXfer:memory-map:read::", chunk), t.map) << chunk;

    const size_t n = t.map.size();
    const auto range = [](size_t offset, size_t length) {
        char b[32];
        snprintf(b, sizeof b, "%zx,%zx", offset, length);
        return std::string(b);
    };
    // Reaching the end exactly is already 'l', so the client needs no further request to learn
    // that it is done. An offset at or beyond the end is an empty last page and no error, while a
    // range without a length is E16.
    const struct {
        std::string args, reply;
    } cases[] = {
        {":" + range(0, 4), "m" + t.map.substr(0, 4)},
        {":" + range(n - 4, 4), "l" + t.map.substr(n - 4)},  // exactly to the end: the last page
        {":" + range(n - 4, 100), "l" + t.map.substr(n - 4)},
        {":" + range(n, 10), "l"},
        {":" + range(n + 100, 10), "l"},
        {"target.xml:0,10", "E00"},  // the memory map has no annex
        {":10", "E16"},
        {"", "E16"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(s, "qXfer:memory-map:read:" + c.args), answer(c.reply)) << c.args;

    // A page never outgrows a packet, however long a page is asked for.
    t.map = std::string(3 * MAX_PACKET, 'x');
    const std::string big = ask(s, "qXfer:memory-map:read::0,ffffff");
    // Half a packet is the most one page carries, which leaves room for every byte to double when
    // escaped. The request for 0xffffff bytes is cut to that and marked 'm', so the client carries
    // on from there. The map was changed after the session began, so it is fetched from the target
    // anew.
    EXPECT_EQ(big, answer("m" + std::string(MAX_PACKET / 2, 'x')));
    EXPECT_EQ(xferAll(s, "qXfer:memory-map:read::", 0xffffff), t.map);

    // A target without a map: neither advertised nor served.
    FakeTarget none;
    Session plain(none);
    EXPECT_EQ(ask(plain, "qSupported").find("memory-map"), std::string::npos);
    EXPECT_EQ(ask(plain, "qXfer:memory-map:read::0,10"), answer(""));
}

// `load` into a flash region of the memory map: erase to 0xFF, then write.
TEST(GdbSession, FlashLoad) {
    FakeTarget t;
    Session s(t);
    // The rows build on each other: 0x1008 to 0x100f is erased, then four bytes are written from
    // 0x100a. An empty write is accepted. Ranges outside memory give E0e, and requests that cannot
    // be parsed give E16.
    const struct {
        std::string packet, reply;
    } cases[] = {
        {"vFlashErase:1008,8", "OK"},
        {std::string("vFlashWrite:100a:#}*\x01"), "OK"},
        {"vFlashWrite:1010:", "OK"},
        {"vFlashDone", "OK"},
        {"vFlashErase:1038,10", "E0e"},  // past the end: nothing erased
        {"vFlashErase:ffffffff,2", "E0e"},
        {"vFlashErase:1000,ffffefff", "E0e"},  // ends where memory does; no 4 GB buffer
        {"vFlashWrite:103f:ab", "E0e"},
        {"vFlashErase:1000", "E16"},
        {"vFlashWrite:zz:ab", "E16"},
        {"vFlashWrite:1000", "E16"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(s, c.packet), answer(c.reply)) << c.packet;
    // Two bytes on either side of the erased block are included, so an erase or write that strays
    // past its edges shows: 6, 7 before it and 16, 17 after it keep their starting values.
    const std::vector<uint8_t> got(t.mem + 6, t.mem + 18);
    EXPECT_EQ(got, (std::vector<uint8_t>{6, 7, 0xFF, 0xFF, '#', '}', '*', 1, 0xFF, 0xFF, 16, 17}));
    // 0x38 + 0x10 is 72, over the 64 bytes, so that erase must not clear even the part that fits.
    // The last byte also guards against half of the two-byte write at 0x103f being done.
    EXPECT_EQ(t.mem[0x38], 0x38);
    EXPECT_EQ(t.mem[0x3f], 0x3f);
}

TEST(GdbSession, MonitorResetDetachKill) {
    {
        FakeTarget t;
        Session s(t);
        const std::string out = ask(s, "qRcmd," + toHex("reset"));
        EXPECT_EQ(t.resets, 1);
        // Looks for the closing OK anywhere in the output, leaving the wording of any text before
        // it free.
        EXPECT_NE(out.find(framePacket("OK")), std::string::npos);
        const std::string unknown = ask(s, "qRcmd," + toHex("frobnicate"));
        EXPECT_NE(unknown.find(toHex("unknown monitor command")), std::string::npos);
        // Detach: OK, and nothing after it is heard.
        EXPECT_EQ(ask(s, "D") + "", answer("OK"));
        EXPECT_TRUE(s.detached());
        // Not even a '+' comes back, and the register keeps its value, so after detaching the
        // packet is dropped before it is acknowledged or acted on.
        EXPECT_EQ(ask(s, "Pf=00000000"), "");
        EXPECT_EQ(t.regs[REG_PC], 0x10fu);
    }
    {
        FakeTarget t;
        Session s(t);
        EXPECT_EQ(ask(s, "k"), "+");  // no reply to a kill
        EXPECT_TRUE(s.killed());
    }
    {
        // The run ends while the target runs: the client hears it exited.
        FakeTarget t;
        Session s(t);
        EXPECT_EQ(ask(s, "c"), "+");
        // Takes the place of stopped() when there is nothing left to resume. The exit status goes
        // out as two hex digits after W, and the session is over from then on.
        s.exited(0);
        EXPECT_EQ(s.takeOutput(), framePacket("W00"));
        EXPECT_TRUE(s.over());
    }
}

}  // namespace
}  // namespace gdbstub
