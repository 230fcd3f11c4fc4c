// The LCD bus and the serial port's TX line as a Value Change Dump (--vcd),
// for GTKWave, PulseView and sigrok's decoders: CD, WR and D0-D15 as one-bit
// wires, the data lines also as one 16-bit vector, and USART0's TX line.
//
// Times are the chip's cycles at 48 MHz written in picoseconds: cycle c at
// round(c * 62500 / 3) ps, each from its own cycle count, so that no
// rounding adds up over a long dump (a cycle is 20833.33 ps, which no VCD
// timescale holds exactly; the dump's comment says so). sigrok reads it at
// its own 48 MHz with the input option downsample=20833.
//
// The chip's transmitter takes a byte at once, so the TX line is drawn
// from the bytes as the serial port would send them: 8N1 at the baud rate
// the USART's registers set when the byte is written, each byte after the
// one before has left the line.
//
// The 16-bit vector can be left out: sigrok's VCD input before 0.6 reads
// only one-bit values and stops at the first vector's.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <deque>

#include "fwemu/gpio.h"

namespace machines {

class BusVcd final : public fwemu::BusObserver {
public:
    // Writes the header at once; `vector`: the data lines also as a vector.
    BusVcd(FILE* out, bool vector);

    // Dumping on (from cycle `now`, all the lines' values first) or off.
    void setRecording(bool on, uint64_t now);
    bool recording() const { return on_; }

    void busLines(uint64_t now, bool cd, bool wr, uint16_t data) override;
    // A byte written to the transmitter in cycle `now`, its bits
    // `bitCycles` long (0: the USART's clock is off and nothing is sent).
    void serialByte(uint64_t now, uint64_t bitCycles, uint8_t byte);

    // The TX line's bytes still under way drawn to their end.
    void finish();

private:
    void at(uint64_t cycle);
    void txUntil(uint64_t cycle);  // the TX edges up to `cycle`
    void writeLines(bool all);

    FILE* out_;
    bool vector_;
    bool on_ = false;
    uint64_t last_ = 0;         // the last cycle written
    bool timeWritten_ = false;  // a time stamp was written for last_
    // The lines as they are, and as last written.
    bool cd_ = false, wr_ = false, tx_ = true;
    uint16_t data_ = 0;
    bool wcd_ = false, wwr_ = false, wtx_ = true;
    uint16_t wdata_ = 0;
    // The TX line's edges to come, in order, and when the line is free.
    struct Edge {
        uint64_t cycle;
        bool level;
    };
    std::deque<Edge> tx_edges_;
    uint64_t txFree_ = 0;
};

}  // namespace machines
