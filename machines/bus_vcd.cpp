#include "machines/bus_vcd.h"

namespace machines {
namespace {

// The identifiers: CD, WR, D0-D15, TX, the data vector.
constexpr char CD_ID = '!', WR_ID = '"', D0_ID = '#', TX_ID = '3', DATA_ID = '4';
// Bytes drawn ahead of the line (a firmware that writes the transmitter
// faster than it sends, which the chip's THRE flag would have held back):
// past this many the bytes are left out of the line.
constexpr size_t MAX_TX_EDGES = 10 * 4096;

// Cycle c in ps at 48 MHz, to the nearest: c * 62500 / 3.
uint64_t picoseconds(uint64_t c) { return (c * 62500 + 1) / 3; }

}  // namespace

BusVcd::BusVcd(FILE* out, bool vector) : out_(out), vector_(vector) {
    fputs("$version globe-demo: the emulated chip's LCD bus and USART0 TX $end\n"
          "$comment Times are the chip's cycles at 48 MHz: cycle c at round(c * 62500 / 3) ps, each from its own "
          "count (no drift); sigrok: -I vcd:downsample=20833 for 48 MHz samples $end\n"
          "$timescale 1 ps $end\n"
          "$scope module lcd $end\n"
          "$var wire 1 ! CD $end\n"
          "$var wire 1 \" WR $end\n",
          out_);
    for (int i = 0; i < 16; ++i)
        fprintf(out_, "$var wire 1 %c D%d $end\n", D0_ID + i, i);
    if (vector_)
        fputs("$var wire 16 4 D [15:0] $end\n", out_);
    fputs("$upscope $end\n"
          "$scope module usart0 $end\n"
          "$var wire 1 3 TX $end\n"
          "$upscope $end\n"
          "$enddefinitions $end\n",
          out_);
}

void BusVcd::at(uint64_t cycle) {
    if (cycle < last_)
        cycle = last_;  // an untimed write: at the last time written
    if (cycle != last_ || !timeWritten_) {
        fprintf(out_, "#%llu\n", static_cast<unsigned long long>(picoseconds(cycle)));
        last_ = cycle;
        timeWritten_ = true;
    }
}

void BusVcd::writeLines(bool all) {
    if (all || cd_ != wcd_)
        fprintf(out_, "%d%c\n", cd_, CD_ID);
    if (all || wr_ != wwr_)
        fprintf(out_, "%d%c\n", wr_, WR_ID);
    if (all || data_ != wdata_) {
        for (int i = 0; i < 16; ++i)
            if (all || ((data_ ^ wdata_) >> i & 1))
                fprintf(out_, "%d%c\n", data_ >> i & 1, D0_ID + i);
        char bits[17];
        for (int i = 0; i < 16; ++i)
            bits[i] = (data_ >> (15 - i) & 1) ? '1' : '0';
        bits[16] = 0;
        if (vector_)
            fprintf(out_, "b%s %c\n", bits, DATA_ID);
    }
    if (all || tx_ != wtx_)
        fprintf(out_, "%d%c\n", tx_, TX_ID);
    wcd_ = cd_;
    wwr_ = wr_;
    wdata_ = data_;
    wtx_ = tx_;
}

void BusVcd::txUntil(uint64_t cycle) {
    while (!tx_edges_.empty() && tx_edges_.front().cycle <= cycle) {
        const Edge e = tx_edges_.front();
        tx_edges_.pop_front();
        tx_ = e.level;
        if (on_ && tx_ != wtx_) {
            at(e.cycle);
            writeLines(false);
        }
    }
}

void BusVcd::setRecording(bool on, uint64_t now) {
    if (on == on_)
        return;
    if (on) {
        on_ = true;
        txUntil(now);
        timeWritten_ = false;
        at(now);
        fputs("$dumpvars\n", out_);
        writeLines(true);
        fputs("$end\n", out_);
    } else {
        txUntil(now);
        on_ = false;
    }
}

void BusVcd::busLines(uint64_t now, bool cd, bool wr, uint16_t data) {
    if (on_ && now != fwemu::Gpio::UNTIMED)
        txUntil(now);
    cd_ = cd;
    wr_ = wr;
    data_ = data;
    if (!on_ || (cd_ == wcd_ && wr_ == wwr_ && data_ == wdata_))
        return;
    at(now == fwemu::Gpio::UNTIMED ? last_ : now);
    writeLines(false);
}

void BusVcd::serialByte(uint64_t now, uint64_t bitCycles, uint8_t byte) {
    if (!on_ || bitCycles == 0 || tx_edges_.size() + 10 > MAX_TX_EDGES)
        return;
    txUntil(now);
    const uint64_t start = now > txFree_ ? now : txFree_;
    // Start bit, eight data bits from bit 0, stop bit.
    bool level = false;
    tx_edges_.push_back({start, false});
    for (int i = 0; i < 8; ++i) {
        const bool bit = byte >> i & 1;
        if (bit != level)
            tx_edges_.push_back({start + bitCycles * (1 + i), bit});
        level = bit;
    }
    if (!level)
        tx_edges_.push_back({start + bitCycles * 9, true});
    txFree_ = start + bitCycles * 10;
}

void BusVcd::finish() {
    const bool was = on_;
    on_ = true;
    if (was || !tx_edges_.empty())
        txUntil(UINT64_MAX - 1);
    // The line's last stop bit, shown to its end.
    if (txFree_ > last_ && was) {
        at(txFree_);
    }
    on_ = false;
    fflush(out_);
}

}  // namespace machines
