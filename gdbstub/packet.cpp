/*
 * Splits the client's byte stream into packets and single-byte signals, and builds outgoing
 * packets and hex text. PacketReader keeps its place between calls to feed(), so a packet may
 * arrive in pieces of any length. A '$' starts a packet, '#' leads to two checksum digits, and the
 * second digit decides which event is returned. The payload stays readable through packet() until
 * the next '$' clears it, so the caller must use it before feeding further packets.
 */
#include "gdbstub/packet.h"

namespace gdbstub {
namespace {

int hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char DIGITS[] = "0123456789abcdef";

}  // namespace

void PacketReader::startPacket() {
    state_ = State::Payload;
    payload_.clear();
    sum_ = 0;
    oversized_ = false;
}

PacketReader::Event PacketReader::feed(uint8_t byte) {
    switch (state_) {
    case State::Idle:
        switch (byte) {
        case '$':
            startPacket();
            return Event::None;
        case '+':
            return Event::Ack;
        case '-':
            return Event::Nack;
        case 0x03:
            return Event::Interrupt;
        default:
            return Event::None;  // noise between packets
        }
    case State::Payload:
    case State::Escape:
        if (byte == '$') {
            // A new start inside a packet: the client gave up on the old one.
            startPacket();
            return Event::None;
        }
        // A '#' right after '}' is data, not the end of the payload, so it falls through to be
        // unescaped.
        if (byte == '#' && state_ == State::Payload) {
            state_ = State::Check1;
            badDigit_ = false;
            return Event::None;
        }
        // The sum covers the bytes as sent, modulo 256: the '}' and the escaped byte count before
        // the XOR below.
        sum_ = static_cast<uint8_t>(sum_ + byte);
        if (state_ == State::Payload && byte == '}') {
            state_ = State::Escape;
            return Event::None;
        }
        if (state_ == State::Escape) {
            byte ^= 0x20;
            state_ = State::Payload;
        }
        // Bytes past the limit are dropped but still summed, so the reader stays in step up to the
        // checksum and can tell an oversized packet from a damaged one.
        if (payload_.size() >= MAX_PACKET)
            oversized_ = true;
        else
            payload_.push_back(static_cast<char>(byte));
        return Event::None;
    case State::Check1:
    case State::Check2: {
        if (byte == '$') {
            // The checksum was cut short by a new packet: that one counts.
            startPacket();
            return Event::None;
        }
        const int d = hexDigit(byte);
        if (d < 0)
            badDigit_ = true;
        if (state_ == State::Check1) {
            // A bad digit counts as 0 and is remembered apart: for "$#zz" the check would
            // otherwise be 0 and match the empty payload's sum.
            check_ = static_cast<uint8_t>((d < 0 ? 0 : d) << 4);
            state_ = State::Check2;
            return Event::None;
        }
        check_ = static_cast<uint8_t>(check_ | (d < 0 ? 0 : d));
        state_ = State::Idle;
        if (badDigit_ || check_ != sum_) {
            payload_.clear();
            return Event::BadPacket;
        }
        if (oversized_) {
            payload_.clear();
            return Event::Oversized;
        }
        return Event::Packet;
    }
    }
    return Event::None;
}

// The sum takes in the escaped form, as feed() does: "OK" gives 0x4f + 0x4b = 0x9a, so "$OK#9a",
// and a '}' goes out as "}]".
std::string framePacket(const std::string& payload) {
    std::string out = "$";
    uint8_t sum = 0;
    for (const char ch : payload) {
        const uint8_t c = static_cast<uint8_t>(ch);
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out.push_back('}');
            out.push_back(static_cast<char>(c ^ 0x20));
            sum = static_cast<uint8_t>(sum + '}' + (c ^ 0x20));
        } else {
            out.push_back(ch);
            sum = static_cast<uint8_t>(sum + c);
        }
    }
    out.push_back('#');
    return out + toHex(&sum, 1);
}

std::string toHex(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 15]);
    }
    return out;
}

std::string toHex(const std::string& text) {
    return toHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// An odd length leaves `out` untouched, but a bad digit leaves the bytes decoded before it. `out`
// must not be the same string as `hex`, as it is cleared before the digits are read.
bool fromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2)
        return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigit(static_cast<uint8_t>(hex[i])), lo = hexDigit(static_cast<uint8_t>(hex[i + 1]));
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

// Eight digits fill 32 bits exactly, so the shift loses nothing; `value` is written only on
// success.
bool parseHex32(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t v = 0;
    for (const char c : text) {
        const int d = hexDigit(static_cast<uint8_t>(c));
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    value = v;
    return true;
}

}  // namespace gdbstub
