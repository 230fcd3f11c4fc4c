#include "gdbstub/session.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

namespace gdbstub {
namespace {

// Error replies: EFAULT for memory, EINVAL for anything malformed.
const char* const E_MEMORY = "E0e";
const char* const E_INVALID = "E16";

std::string hexWord(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    return toHex(b, 4);
}

bool parseWord(const std::string& hex, uint32_t& v) {
    std::string bytes;
    if (hex.size() != 8 || !fromHex(hex, bytes))
        return false;
    v = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 | static_cast<uint8_t>(bytes[2]) << 16 |
        static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
    return true;
}

// "ADDR,LEN" (ending at `end`, or the whole text).
bool parseAddressLength(const std::string& text, uint32_t& address, uint32_t& length) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        return false;
    return parseHex32(text.substr(0, comma), address) && parseHex32(text.substr(comma + 1), length);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// One page of a qXfer read of `doc`: 'm' and the bytes from `offset` while
// more follow, 'l' and the last ones (none from the end on). A page is at
// most half a packet, so that escaping every byte still fits.
std::string xferPage(const std::string& doc, uint32_t offset, uint32_t length) {
    if (offset >= doc.size())
        return "l";
    const size_t n = std::min<size_t>({size_t{length}, doc.size() - offset, MAX_PACKET / 2});
    std::string out(1, offset + n >= doc.size() ? 'l' : 'm');
    out.append(doc, offset, n);
    return out;
}

}  // namespace

const std::string& targetXml() {
    static const std::string xml = [] {
        std::string x =
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
            "<target version=\"1.0\">\n"
            "<architecture>arm</architecture>\n"
            "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
        for (int r = 0; r <= 12; ++r)
            x += "<reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\" regnum=\"" + std::to_string(r) + "\"/>\n";
        x += "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
             "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
             "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
             "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
             "</feature>\n"
             "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
             "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\" group=\"system\"/>\n"
             "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\" group=\"system\"/>\n"
             "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
             "<reg name=\"control\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
             "</feature>\n"
             "</target>\n";
        return x;
    }();
    return xml;
}

Session::Session(Target& target) : target_(target) {}

void Session::receive(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        switch (reader_.feed(data[i])) {
        case PacketReader::Event::None:
        case PacketReader::Event::Ack:
            break;
        case PacketReader::Event::Nack:
            // Once per reply: a run of '-' (or a client that sends nothing
            // else) gets one copy, not one for each.
            if (!noAck_ && !lastReply_.empty() && !resent_) {
                output_ += lastReply_;
                resent_ = true;
            }
            break;
        case PacketReader::Event::Interrupt:
            if (run_ != Run::Halted)
                interrupt_ = true;
            break;
        case PacketReader::Event::BadPacket:
            if (!noAck_)
                output_ += '-';
            break;
        case PacketReader::Event::Oversized:
            if (!noAck_)
                output_ += '+';
            send(E_INVALID);
            break;
        case PacketReader::Event::Packet:
            if (!noAck_)
                output_ += '+';
            handle(reader_.packet());
            break;
        }
        if (over())
            return;  // nothing after D or k is heard
    }
}

std::string Session::takeOutput() {
    std::string out;
    out.swap(output_);
    return out;
}

void Session::send(const std::string& payload) {
    lastReply_ = framePacket(payload);
    resent_ = false;
    output_ += lastReply_;
}

void Session::stopped(const StopReason& why) {
    last_ = why;
    interrupt_ = false;
    if (run_ == Run::Halted)
        return;
    run_ = Run::Halted;
    send(stopReply());
}

void Session::exited(int status) {
    char buf[8];
    snprintf(buf, sizeof buf, "W%02x", status & 0xff);
    send(buf);
    run_ = Run::Halted;
    detached_ = true;
}

std::string Session::stopReply() const {
    char buf[48];
    if (last_.historyBegin) {
        snprintf(buf, sizeof buf, "T%02xreplaylog:begin;", last_.signal & 0xff);
    } else if (last_.watch) {
        const char* kind = last_.watchKind == PointKind::WatchRead     ? "rwatch"
                           : last_.watchKind == PointKind::WatchAccess ? "awatch"
                                                                       : "watch";
        snprintf(buf, sizeof buf, "T%02x%s:%x;", last_.signal & 0xff, kind, last_.watchAddress);
    } else {
        snprintf(buf, sizeof buf, "S%02x", last_.signal & 0xff);
    }
    return buf;
}

void Session::handle(const std::string& packet) {
    // While the target runs only an interrupt is expected; a packet then is
    // the client's mistake, answered without touching the target.
    if (run_ != Run::Halted) {
        send(E_INVALID);
        return;
    }
    const std::string r = reply(packet);
    if (killed_)
        return;  // 'k' has no reply
    if (run_ != Run::Halted)
        return;  // the stop reply comes when the target halts
    send(r);
}

std::string Session::reply(const std::string& p) {
    if (p.empty())
        return "";
    const std::string args = p.substr(1);
    switch (p[0]) {
    case '?':
        return stopReply();
    case 'g':
        return args.empty() ? readRegisters() : E_INVALID;
    case 'G':
        return writeRegisters(args);
    case 'p': {
        uint32_t n;
        if (!parseHex32(args, n) || n >= REGISTER_COUNT)
            return E_INVALID;
        return hexWord(target_.readRegister(static_cast<int>(n)));
    }
    case 'P': {
        const size_t eq = args.find('=');
        uint32_t n, v;
        if (eq == std::string::npos || !parseHex32(args.substr(0, eq), n) || n >= REGISTER_COUNT ||
            !parseWord(args.substr(eq + 1), v))
            return E_INVALID;
        target_.writeRegister(static_cast<int>(n), v);
        return "OK";
    }
    case 'm':
        return readMemory(args);
    case 'M':
        return writeMemory(args, false);
    case 'X':
        return writeMemory(args, true);
    case 'c':
    case 's':
        return resume(p);
    case 'v':
        return vCont(p);
    case 'b':
        return reverse(p);
    case 'Z':
    case 'z':
        return point(p, p[0] == 'Z');
    case 'D':
        detached_ = true;
        return "OK";
    case 'k':
        killed_ = true;
        return "";
    case 'H':
        return "OK";  // one thread: every thread is it
    case 'T':
        return "OK";
    case 'q':
    case 'Q':
        return query(p);
    default:
        return "";
    }
}

std::string Session::readRegisters() {
    std::string out;
    for (int r = 0; r < REGISTER_COUNT; ++r)
        out += hexWord(target_.readRegister(r));
    return out;
}

std::string Session::writeRegisters(const std::string& hex) {
    if (hex.size() != REGISTER_COUNT * 8u)
        return E_INVALID;
    uint32_t values[REGISTER_COUNT];
    for (int r = 0; r < REGISTER_COUNT; ++r)
        if (!parseWord(hex.substr(static_cast<size_t>(r) * 8, 8), values[r]))
            return E_INVALID;
    for (int r = 0; r < REGISTER_COUNT; ++r)
        target_.writeRegister(r, values[r]);
    return "OK";
}

std::string Session::readMemory(const std::string& args) {
    uint32_t address, length;
    if (!parseAddressLength(args, address, length))
        return E_INVALID;
    if (length > (MAX_PACKET - 4) / 2)
        return E_INVALID;
    if (length == 0)
        return "";
    if (static_cast<uint64_t>(address) + length > 0x100000000ull)
        return E_MEMORY;
    std::vector<uint8_t> bytes(length);
    if (!target_.readMemory(address, bytes.data(), length))
        return E_MEMORY;
    return toHex(bytes.data(), bytes.size());
}

std::string Session::writeMemory(const std::string& args, bool binary) {
    const size_t colon = args.find(':');
    uint32_t address, length;
    if (colon == std::string::npos || !parseAddressLength(args.substr(0, colon), address, length))
        return E_INVALID;
    std::string data = args.substr(colon + 1);
    if (!binary) {
        std::string bytes;
        if (!fromHex(data, bytes))
            return E_INVALID;
        data.swap(bytes);
    }
    if (data.size() != length)
        return E_INVALID;
    if (length == 0)
        return "OK";  // the client's probe for X
    if (static_cast<uint64_t>(address) + length > 0x100000000ull)
        return E_MEMORY;
    if (!target_.writeMemory(address, reinterpret_cast<const uint8_t*>(data.data()), length))
        return E_MEMORY;
    return "OK";
}

std::string Session::point(const std::string& p, bool insert) {
    // "Ztype,addr,kind" (conditions after a ';' are not supported). An
    // unknown type gets the empty reply: the client then knows it is not
    // supported.
    if (p.size() < 4 || p[2] != ',')
        return E_INVALID;
    if (p[1] < '0' || p[1] > '4')
        return "";
    uint32_t address, length;
    if (p.find(';') != std::string::npos || !parseAddressLength(p.substr(3), address, length))
        return E_INVALID;
    const PointKind kind = static_cast<PointKind>(p[1] - '0');
    if (insert)
        return target_.insertPoint(kind, address, length) ? "OK" : E_INVALID;
    return target_.removePoint(kind, address, length) ? "OK" : E_INVALID;
}

std::string Session::resume(const std::string& p) {
    // "c [addr]" / "s [addr]": resume, from addr when given.
    if (p.size() > 1) {
        uint32_t address;
        if (!parseHex32(p.substr(1), address))
            return E_INVALID;
        target_.writeRegister(REG_PC, address);
    }
    run_ = p[0] == 's' ? Run::Step : Run::Continue;
    interrupt_ = false;
    return "";
}

// "bs" and "bc": a step or a continue backwards. The empty reply (not
// supported) when the target cannot run backwards, and for any other 'b'.
std::string Session::reverse(const std::string& p) {
    if (!target_.reversible() || (p != "bs" && p != "bc"))
        return "";
    run_ = p == "bs" ? Run::ReverseStep : Run::ReverseContinue;
    interrupt_ = false;
    return "";
}

std::string Session::vCont(const std::string& p) {
    if (p == "vCont?")
        return "vCont;c;C;s;S";
    if (p == "vMustReplyEmpty")
        return "";
    if (startsWith(p, "vFlash"))
        return flash(p);
    if (!startsWith(p, "vCont;"))
        return "";
    // One thread: the first action is the one for it. "C"/"S" pass a signal,
    // which the target has no use for.
    const std::string action = p.substr(6, p.find_first_of(";:", 6) - 6);
    if (action == "c" || (action.size() == 3 && action[0] == 'C'))
        run_ = Run::Continue;
    else if (action == "s" || (action.size() == 3 && action[0] == 'S'))
        run_ = Run::Step;
    else
        return E_INVALID;
    interrupt_ = false;
    return "";
}

// GDB's `load` into a region the memory map calls flash: erase (erased
// flash reads as 0xFF), write, done. Both go through writeMemory; an erase
// a block at a time, so that a long one needs no buffer of its length (one
// that runs out of the memory stops there, as the chip's would).
std::string Session::flash(const std::string& p) {
    if (p == "vFlashDone")
        return "OK";
    if (startsWith(p, "vFlashErase:")) {
        uint32_t address, length;
        if (!parseAddressLength(p.substr(12), address, length))
            return E_INVALID;
        if (static_cast<uint64_t>(address) + length > 0x100000000ull)
            return E_MEMORY;
        static const std::vector<uint8_t> erased(4096, 0xFF);
        for (uint32_t done = 0; done < length;) {
            const uint32_t n = std::min<uint32_t>(length - done, static_cast<uint32_t>(erased.size()));
            if (!target_.writeMemory(address + done, erased.data(), n))
                return E_MEMORY;
            done += n;
        }
        return "OK";
    }
    if (startsWith(p, "vFlashWrite:")) {
        // "vFlashWrite:ADDR:binary data"
        const size_t colon = p.find(':', 12);
        uint32_t address;
        if (colon == std::string::npos || !parseHex32(p.substr(12, colon - 12), address))
            return E_INVALID;
        const std::string data = p.substr(colon + 1);
        if (static_cast<uint64_t>(address) + data.size() > 0x100000000ull)
            return E_MEMORY;
        return data.empty() || target_.writeMemory(address, reinterpret_cast<const uint8_t*>(data.data()),
                                                   static_cast<uint32_t>(data.size()))
                   ? "OK"
                   : E_MEMORY;
    }
    return "";
}

std::string Session::query(const std::string& p) {
    if (startsWith(p, "qSupported")) {
        char b[160];
        snprintf(b, sizeof b, "PacketSize=%zx;qXfer:features:read+;%sQStartNoAckMode+;vContSupported+%s", MAX_PACKET,
                 target_.memoryMap().empty() ? "" : "qXfer:memory-map:read+;",
                 target_.reversible() ? ";ReverseStep+;ReverseContinue+" : "");
        return b;
    }
    if (p == "QStartNoAckMode") {
        // This packet is still acknowledged; nothing after it is.
        noAck_ = true;
        return "OK";
    }
    if (startsWith(p, "qXfer:features:read:") || startsWith(p, "qXfer:memory-map:read:")) {
        // "qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH": the target description is
        // the annex target.xml, the memory map has none.
        const bool features = startsWith(p, "qXfer:features:read:");
        const std::string rest = p.substr(features ? 20 : 22);
        const size_t colon = rest.find(':');
        uint32_t offset, length;
        if (colon == std::string::npos || !parseAddressLength(rest.substr(colon + 1), offset, length))
            return E_INVALID;
        if (features)
            return rest.substr(0, colon) == "target.xml" ? xferPage(targetXml(), offset, length) : "E00";
        const std::string map = target_.memoryMap();
        if (map.empty())
            return "";  // not supported, as qSupported said
        return colon == 0 ? xferPage(map, offset, length) : "E00";
    }
    if (startsWith(p, "qRcmd,"))
        return monitor(p.substr(6));
    if (p == "qAttached")
        return "1";  // on quit the client detaches: the run goes on
    if (p == "qC")
        return "QC1";
    if (p == "qfThreadInfo")
        return "m1";
    if (p == "qsThreadInfo")
        return "l";
    return "";
}

std::string Session::monitor(const std::string& hex) {
    std::string command;
    if (!fromHex(hex, command))
        return E_INVALID;
    std::string text;
    if (command == "reset") {
        target_.reset();
        text = "reset: the chip restarts from its reset vector\n";
    } else if (command == "help" || command.empty()) {
        text = target_.reversible() ? "monitor commands: reset, cycles, stats, history, help\n"
                                    : "monitor commands: reset, cycles, stats, help\n";
    } else if (!target_.monitor(command, text)) {
        text = "unknown monitor command '" + command + "'; try 'monitor help'\n";
    }
    // The text goes in an 'O' packet of its own before the final OK.
    std::string output = "O";
    output += toHex(text);
    send(output);
    return "OK";
}

}  // namespace gdbstub
