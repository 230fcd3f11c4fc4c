// The chip probe: the first image for a new board. It measures with SysTick
// what the emulator's cycle model says the chip's operations cost, and shows
// each next to the model's figure on the LCD and on USART0 (115200 baud):
//
//   what                measured   model
//   8 GPIO stores              8       8 =
//
// "=" where the two agree, "x" where they do not: a row that disagrees
// names the line of the model to change (README.md, "The cycle model").
// Under the emulator every row agrees. The last lines give a whole frame of
// the demo in milliseconds at the core clock, and how many rows agree.
//
// The cases are in probe_cases.S; each is measured three times with
// interrupts disabled and the least taken, so a stray interrupt cannot add
// to it. Each row's figure is its readings' difference less the empty
// case's (the second reading's own load).
#include <stdint.h>

#include "app/main_state.h"
#include "assets/land16.h"
#include "platform/device/clock_math.h"
#include "platform/device/registers.h"
#include "engine/clock.h"
#include "engine/direct.h"
#include "engine/game.h"
#include "engine/runtime.h"
#include "engine/screen.h"
#include "engine/serial.h"
#include "engine/state.h"
#include "engine/text.h"
#include "engine/tic80_font.h"

extern "C" {
uint64_t probe_empty();
uint64_t probe_gpio_store();
uint64_t probe_gpio_load();
uint64_t probe_ram_load();
uint64_t probe_ram_store();
uint64_t probe_flash_load();
uint64_t probe_nops_ram();
uint64_t probe_nops_flash();
uint64_t probe_taken();
uint64_t probe_not_taken();
uint64_t probe_bl_bx();
uint64_t probe_ldm();
uint64_t probe_stm();
uint64_t probe_push_pop();
uint64_t probe_pop_pc();
uint64_t probe_pendsv();
uint64_t probe_compute_row(int32_t* line, const uint16_t* picture);
uint64_t probe_stream_row(const int32_t* line, int32_t y);
uint64_t probe_call(void (*fn)(void*), void* arg);
}

namespace {

// The cycle model's costs (README.md, "The cycle model").
namespace model {
constexpr uint32_t GPIO = 1;        // a load or store to the GPIO block (the single-cycle I/O port)
constexpr uint32_t LOAD_STORE = 2;  // a load or store anywhere else
constexpr uint32_t FLASH_WAIT = 2;  // each data read from flash, each 32-bit word of code fetched
constexpr uint32_t SIMPLE = 1;      // data processing, moves, NOP
constexpr uint32_t TAKEN = 2;       // B<cond> taken
constexpr uint32_t NOT_TAKEN = 1;
constexpr uint32_t BL = 3;
constexpr uint32_t BX = 2;  // BX and BLX
constexpr uint32_t multiple(uint32_t n) { return 1 + n; }  // LDM, STM, PUSH, POP of n registers
constexpr uint32_t popPc(uint32_t n) { return 3 + n; }     // POP of n registers, PC among them
constexpr uint32_t EXCEPTION_ENTRY = 17;                   // 15, and the vector read from flash
constexpr uint32_t EXCEPTION_RETURN = 10;
// scene_row.S's own counts of a row.
constexpr uint32_t COMPUTE_ROW = 2716;
constexpr uint32_t STREAM_ROW = 1220;
// The call of Main::update drawing frame 63 with its harness, as the
// emulator counts it (bench/run's frame 63 is the whole pass: this and the
// engine's loop). The probe's test holds it to the emulator's figure: a
// change to the demo's frame changes it.
constexpr uint32_t FRAME_63 = 723638;
}  // namespace model

constexpr int32_t PROBE_FRAME = 63;
constexpr int MEASUREMENTS = 3;

void drawFrame(void* main) { static_cast<Main*>(main)->update(); }

struct Row {
    const char* what;
    uint32_t model;
    uint32_t measured;
};

// A case's readings' difference: the counter counts down and reloads after 0.
uint32_t cycles(uint64_t readings) {
    const uint32_t first = static_cast<uint32_t>(readings), second = static_cast<uint32_t>(readings >> 32);
    const uint32_t period = reg::at(reg::systick::RVR) + 1;
    return first >= second ? first - second : first + period - second;
}

uint32_t frameCycles(Main* demo) {
    demo->lastTime = clockMillis();
    return cycles(probe_call(drawFrame, demo));
}

template <class Run>
uint32_t least(Run run) {
    uint32_t best = UINT32_MAX;
    for (int i = 0; i < MEASUREMENTS; ++i) {
        const uint32_t c = cycles(run());
        if (c < best)
            best = c;
    }
    return best;
}

// "what" left in 18 columns, the two figures right in 8 each, the mark.
void formatRow(Text<40>& line, const Row& r) {
    line += r.what;
    while (line.length() < 18)
        line += " ";
    Text<12> a, b;
    a.appendUnsigned(r.measured);
    b.appendUnsigned(r.model);
    for (int i = a.length(); i < 8; ++i)
        line += " ";
    line += a.c_str();
    for (int i = b.length(); i < 8; ++i)
        line += " ";
    line += b.c_str();
    line += r.measured == r.model ? " =" : " x";
}

// Hundredths of a millisecond, as "15.08".
void appendMillis(Text<64>& t, uint32_t cycles, uint32_t hz) {
    const uint32_t hundredths = static_cast<uint32_t>((static_cast<uint64_t>(cycles) * 100000 + hz / 2) / hz);
    t.appendUnsigned(hundredths / 100);
    t += ".";
    if (hundredths % 100 < 10)
        t += "0";
    t.appendUnsigned(hundredths % 100);
}

class Probe : public State {
public:
    explicit Probe(const uint8_t* font) : screen_(font) {}
    void init() override;

private:
    Direct screen_;
};

void Probe::init() {
    using namespace model;
    // The demo's own state, as its entry makes it; its row buffer serves the
    // row cases.
    Main* demo = runtime::make<Main>();
    if (demo)
        demo->init();
    if (!demo || !demo->lineBuffer) {
        serial::write("chip-probe: no room on the heap for the demo\n");
        return;
    }
    demo->frame = PROBE_FRAME;
    int32_t* line = demo->lineBuffer->data();
    const uint16_t* picture = reinterpret_cast<const uint16_t*>(land16::bin());

    __asm volatile("cpsid i" ::: "memory");
    const uint32_t empty = least(probe_empty);
    Row rows[] = {
        {"SysTick reads", LOAD_STORE, empty},
        {"8 GPIO stores", 8 * GPIO, least(probe_gpio_store)},
        {"8 GPIO loads", 8 * GPIO, least(probe_gpio_load)},
        {"8 RAM loads", 8 * LOAD_STORE, least(probe_ram_load)},
        {"8 RAM stores", 8 * LOAD_STORE, least(probe_ram_store)},
        {"8 flash loads", 8 * (LOAD_STORE + FLASH_WAIT), least(probe_flash_load)},
        // BLX, 32 NOPs, BX LR; in flash 17 words fetched.
        {"32 NOPs in RAM", BX + 32 * SIMPLE + BX, least(probe_nops_ram)},
        {"32 NOPs in flash", BX + 32 * SIMPLE + BX + 17 * FLASH_WAIT, least(probe_nops_flash)},
        {"8 B<c> taken", 8 * TAKEN, least(probe_taken)},
        {"8 B<c> not taken", 8 * NOT_TAKEN, least(probe_not_taken)},
        {"4 BL + BX", 4 * (BL + BX), least(probe_bl_bx)},
        {"4 LDM of 4", 4 * multiple(4), least(probe_ldm)},
        {"4 STM of 4", 4 * multiple(4), least(probe_stm)},
        {"2 PUSH+POP of 4", 2 * 2 * multiple(4), least(probe_push_pop)},
        {"BL, POP {pc}", BL + multiple(1) + popPc(1), least(probe_pop_pc)},
        // The ICSR store, the entry, the handler's BX LR, the return.
        {"PendSV in and out", LOAD_STORE + EXCEPTION_ENTRY + BX + EXCEPTION_RETURN, least(probe_pendsv)},
        // The MOV that keeps the first reading, the BL, the row, the
        // counter's address loaded again.
        {"compute row", SIMPLE + BL + COMPUTE_ROW + LOAD_STORE,
         least([line, picture] { return probe_compute_row(line, picture); })},
        {"stream row", SIMPLE + BL + STREAM_ROW + LOAD_STORE,
         least([line] { return probe_stream_row(line, LCDHEIGHT / 2); })},
        // The MOV, the BLX, the frame; once, as it draws the next frame
        // each time. The frame before it ended just now, so the band shows
        // this frame's milliseconds, as in the demo.
        {"frame 63", FRAME_63, frameCycles(demo)},
    };
    __asm volatile("cpsie i" ::: "memory");

    screen_.clear(0);
    screen_.setTextPosition(SFixed(0), SFixed(0));
    screen_.setTextColor(0xFFFF);
    serial::write("chip-probe: cycles measured with SysTick and the cycle model's (= the same, x not)\n");
    const char* head = "what              measured   model";
    serial::write(head);
    serial::write("\n");
    screen_.println(head);
    int agree = 0;
    const int count = static_cast<int>(sizeof rows / sizeof rows[0]);
    for (Row& r : rows) {
        if (&r != &rows[0])
            r.measured = r.measured >= empty ? r.measured - empty : 0;
        Text<40> line;
        formatRow(line, r);
        serial::write(line.c_str());
        serial::write("\n");
        screen_.setTextColor(r.measured == r.model ? 0x07E0 : 0xF800);
        screen_.println(line.c_str());
        agree += r.measured == r.model;
    }

    // The core clock from SysTick's period of TICK_MS at it.
    const uint32_t hz = (reg::at(reg::systick::RVR) + 1) * (1000 / devclock::TICK_MS);
    const Row& frame = rows[count - 1];
    Text<64> time;
    time += "frame ";
    appendMillis(time, frame.measured, hz);
    time += " ms, model ";
    appendMillis(time, frame.model, hz);
    time += " ms at ";
    time.appendUnsigned(hz / 1000000);
    time += " MHz";
    Text<64> summary;
    summary.appendInt(agree);
    summary += " of ";
    summary.appendInt(count);
    summary += " rows as the model says";
    screen_.setTextColor(0xFFFF);
    screen_.println(time.c_str());
    screen_.println(summary.c_str());
    serial::write(time.c_str());
    serial::write("\n");
    serial::write(summary.c_str());
    serial::write("\n");
}

}  // namespace

// The probe's entry, called by the start-up as the demo's is.
int main() {
    Game game(TIC80::font(), runtime::make<Probe>(TIC80::font()));
    return 0;
}
