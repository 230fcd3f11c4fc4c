// The emulated LCD panel: 220 x 176 RGB565 memory behind the controller's
// registers 0x20 (cursor y), 0x21 (cursor x) and 0x22 (pixel data).
//
// Writes are fed in as the bus carries them: a register select (CD low) or a
// data word (CD high). A recorder, when attached, keeps every bus write.
#pragma once

#include <stdint.h>

#include <vector>

class StateReader;
class StateWriter;

class Panel {
public:
    static constexpr int WIDTH = 220;
    static constexpr int HEIGHT = 176;
    static constexpr int PIXELS = WIDTH * HEIGHT;

    // A recorded bus write: bit 16 set for CD high (data), the word below it.
    static constexpr uint32_t DATA_FLAG = 0x10000;

    Panel() { powerOn(); }

    // Memory black, cursor (0, 0), no register selected: a cold start.
    void powerOn();

    void select(uint16_t reg) {
        if (recorder_)
            recorder_->push_back(reg);
        ++writes_;
        reg_ = reg;
    }

    // Inline for the common case, a pixel with no recorder attached: the
    // emulated chip hands over one at each WR pulse.
    __attribute__((always_inline)) void data(uint16_t w) {
        if (recorder_ || reg_ != 0x22) {
            dataElsewhere(w);
            return;
        }
        ++writes_;
        mem_[y_ * WIDTH + x_] = w;
        if (++x_ == WIDTH) {
            x_ = 0;
            if (++y_ == HEIGHT)
                y_ = 0;
        }
    }

    // n WR pulses that each write the word already on the bus again.
    void pulses(uint16_t w, uint32_t n);

    // n data writes of the low 16 bits of words[0..n-1]: the same as n calls
    // of data(), in bulk where the pixel register takes them.
    void dataRun(const int32_t* words, int32_t n);

    const uint16_t* pixels() const { return mem_; }
    uint16_t pixel(int x, int y) const { return mem_[y * WIDTH + x]; }
    int cursorX() const { return x_; }
    int cursorY() const { return y_; }
    uint16_t selected() const { return reg_; }
    uint64_t writes() const { return writes_; }

    // Attach (or detach with nullptr) a list that receives every bus write.
    void setRecorder(std::vector<uint32_t>* r) { recorder_ = r; }
    std::vector<uint32_t>* recorder() const { return recorder_; }

    // The memory, cursor, selected register and write count, appended /
    // restored (panel_state.cpp); the recorder stays as it is. A snapshot
    // whose cursor lies off the panel is refused.
    void saveState(StateWriter& w) const;
    void loadState(StateReader& r);

private:
    void dataElsewhere(uint16_t w);
    void store(uint16_t w) {
        switch (reg_) {
        case 0x22:
            mem_[y_ * WIDTH + x_] = w;
            if (++x_ == WIDTH) {
                x_ = 0;
                if (++y_ == HEIGHT)
                    y_ = 0;
            }
            break;
        case 0x21:
            x_ = w % WIDTH;
            break;
        case 0x20:
            y_ = w % HEIGHT;
            break;
        default:
            // Power, gamma and the other set-up registers do not change the image.
            break;
        }
    }

    uint16_t mem_[PIXELS];
    int x_ = 0;
    int y_ = 0;
    uint16_t reg_ = 0;
    uint64_t writes_ = 0;
    std::vector<uint32_t>* recorder_ = nullptr;
};
