// The GDB remote protocol's framing: "$payload#cs" packets with a two-digit
// checksum, '+'/'-' acknowledgements, the 0x03 interrupt byte, and '}'
// escapes in binary data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace gdbstub {

// The largest payload the stub accepts (its PacketSize), after unescaping.
constexpr size_t MAX_PACKET = 16384;

// Turns the client's byte stream into events, one byte at a time.
class PacketReader {
public:
    enum class Event {
        None,       // the byte was taken; nothing complete yet
        Packet,     // packet() holds a payload with a good checksum
        BadPacket,  // a packet with a bad checksum or checksum digits
        Oversized,  // a well-formed packet longer than MAX_PACKET (dropped)
        Ack,        // '+'
        Nack,       // '-': resend the last reply
        Interrupt,  // 0x03 outside a packet
    };

    Event feed(uint8_t byte);
    const std::string& packet() const { return payload_; }
    // True while a packet has begun and not ended.
    bool inPacket() const { return state_ != State::Idle; }

private:
    enum class State { Idle, Payload, Escape, Check1, Check2 };
    // After a '$', wherever it comes: an empty payload, nothing summed.
    void startPacket();

    State state_ = State::Idle;
    std::string payload_;
    uint8_t sum_ = 0;
    uint8_t check_ = 0;
    bool badDigit_ = false;
    bool oversized_ = false;
};

// "$payload#cs", with '#', '$', '}' and '*' escaped.
std::string framePacket(const std::string& payload);

// Hex text of bytes, and back; false on odd length or a non-hex digit.
std::string toHex(const uint8_t* data, size_t size);
std::string toHex(const std::string& text);
bool fromHex(const std::string& hex, std::string& out);
// A hex number of at most 8 digits ("" or anything else: false).
bool parseHex32(const std::string& text, uint32_t& value);

}  // namespace gdbstub
