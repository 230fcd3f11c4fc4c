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
// The rows that tell wait states from buffering: flash loads at strides of
// 4 to 64 bytes (a line buffer makes the short strides cheaper), a loop of
// taken branches run from flash (a branch cache or line buffer makes it
// cheaper), PendSV with barriers after the pending store.
//
// The LCD has three pages, A for the next and B for the one before: the
// first rows of the table, the rest of it, and the bus-speed ladder: bands
// of one test pattern drawn with WR held 2, 3, 4 and 6 cycles each way and
// the data held 1 cycle or longer after WR rises, each labelled, so that the
// panel shows which timings it takes (platform/device/README.md).
//
// The cases are in probe_cases.S; each is measured three times with
// interrupts disabled and the least taken, so a stray interrupt cannot add
// to it. Each row's figure is its readings' difference less the empty
// case's (the second reading's own load).
#include <stdint.h>

#include "app/main_state.h"
#include "assets/land16.h"
#include "panel/strobe_rule.h"
#include "platform/device/clock_math.h"
#include "platform/device/registers.h"
#include "engine/clock.h"
#include "engine/button.h"
#include "engine/direct.h"
#include "engine/game.h"
#include "engine/lcd.h"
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
uint64_t probe_flash_stride_4();
uint64_t probe_flash_stride_8();
uint64_t probe_flash_stride_16();
uint64_t probe_flash_stride_32();
uint64_t probe_flash_stride_64();
uint64_t probe_loop_flash();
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
void probe_band_2_2_1(const uint32_t* colours, uint32_t periods);
void probe_band_3_3_1(const uint32_t* colours, uint32_t periods);
void probe_band_3_3_2(const uint32_t* colours, uint32_t periods);
void probe_band_4_4_1(const uint32_t* colours, uint32_t periods);
void probe_band_4_4_3(const uint32_t* colours, uint32_t periods);
void probe_band_6_6_1(const uint32_t* colours, uint32_t periods);
void probe_band_6_6_5(const uint32_t* colours, uint32_t periods);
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
constexpr uint32_t BARRIER = 3;  // DSB, ISB
// scene_row.S's own counts of a row, at the default strobe; a wider one (S
// cycles) pads each of the row's 228 pulses by S - 2 cycles each way, and
// its one pulse with a longer slot by what it lacks of S.
constexpr uint32_t COMPUTE_ROW = 2716;
constexpr uint32_t STROBE = GLOBE_LCD_STROBE_CYCLES;
constexpr uint32_t atLeast0(int32_t n) { return n > 0 ? static_cast<uint32_t>(n) : 0; }
constexpr uint32_t STREAM_ROW = 1220 + 228 * 2 * (STROBE - 2) + atLeast0(int32_t(STROBE) - 4) +
                                atLeast0(int32_t(STROBE) - 3);
// The call of Main::update drawing frame 63 with its harness, as the
// emulator counts it (bench/run's frame 63 is the whole pass: this and the
// engine's loop), at each strobe width from 2. The probe's test holds it to
// the emulator's figure: a change to the demo's frame changes it.
constexpr uint32_t FRAME_63[] = {723638, 807667, 892887, 978498, 1063585, 1148946, 1234153};
static_assert(sizeof FRAME_63 / sizeof FRAME_63[0] == MAX_STROBE_CYCLES - MIN_STROBE_CYCLES + 1, "one a width");
}  // namespace model

constexpr int32_t PROBE_FRAME = 63;
constexpr int MEASUREMENTS = 3;
// The table's rows on the LCD's first page; the rest on the second.
constexpr int FIRST_PAGE_ROWS = 19;
constexpr int PAGES = 3;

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
template <int N>
void formatRow(Text<N>& line, const Row& r) {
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

// The bus-speed ladder's bands, slowest first: WR low, WR high and the
// data's hold after WR rises, in cycles, and the routine that draws it.
struct Band {
    uint32_t low, high, hold;
    void (*draw)(const uint32_t* colours, uint32_t periods);
};
constexpr Band BANDS[] = {
    {6, 6, 5, probe_band_6_6_5}, {6, 6, 1, probe_band_6_6_1}, {4, 4, 3, probe_band_4_4_3},
    {4, 4, 1, probe_band_4_4_1}, {3, 3, 2, probe_band_3_3_2}, {3, 3, 1, probe_band_3_3_1},
    {2, 2, 1, probe_band_2_2_1},
};
// The test pattern: bars of white, black, red and cyan, 11 pixels each
// (RGB565); each change of word flips most of the data lines.
constexpr uint16_t BAND_COLOURS[4] = {0xFFFF, 0x0000, 0xF800, 0x07FF};
constexpr int32_t BAND_ROWS = 12;
constexpr int32_t BAND_PERIODS_PER_ROW = LCDWIDTH / 44;
constexpr int32_t LADDER_TOP = 8;
constexpr int32_t BAND_PITCH = 20;  // a label line of 8, then the band

// The table for the pages, kept from the measurement (outside the heap,
// which is the demo's): the rows, the frame's line and the summary.
constexpr const char* HEAD = "what              measured   model";
constexpr int MAX_ROWS = 32;
Row table_[MAX_ROWS];
Text<64> frameLine_, summaryLine_;

// Cycles as nanoseconds at 48 MHz, to a tenth: "41.7".
void appendNs(Text<40>& t, uint32_t cycles) {
    const uint32_t tenths = (cycles * 10000 + 24) / 48;
    t.appendUnsigned(tenths / 10);
    t += ".";
    t.appendUnsigned(tenths % 10);
}

class Probe : public State {
public:
    explicit Probe(const uint8_t* font) : screen_(font) {}
    void init() override;
    void update() override;

private:
    void showPage(int page);
    void line(const char* text, int32_t colour);
    void drawLadder();

    Direct screen_;
    int count_ = 0;  // rows
    int page_ = 0;
    bool measured_ = false;
};

void Probe::line(const char* text, int32_t colour) {
    screen_.setTextColor(colour);
    screen_.println(text);
}

void Probe::showPage(int page) {
    page_ = page;
    screen_.clear(0);
    screen_.setTextPosition(SFixed(0), SFixed(0));
    if (page == 2) {
        drawLadder();
        return;
    }
    line(HEAD, 0xFFFF);
    const int first = page == 0 ? 0 : FIRST_PAGE_ROWS, last = page == 0 ? FIRST_PAGE_ROWS : count_;
    for (int i = first; i < last && i < count_; ++i) {
        Text<40> row;
        formatRow(row, table_[i]);
        line(row.c_str(), table_[i].measured == table_[i].model ? 0x07E0 : 0xF800);
    }
    if (page == 0) {
        line(frameLine_.c_str(), 0xFFFF);
        line(summaryLine_.c_str(), 0xFFFF);
    } else {
        line("", 0xFFFF);
        line("A: the bus-speed ladder, B: back", 0xFFFF);
    }
}

// Each band's label, then the band: the cursor at its first pixel, the
// pixel register selected, the routine's writes. A band narrower than the
// strobe this image was built for is left out (its label says so), so the
// emulator's check at the image's width passes.
void Probe::drawLadder() {
    screen_.clear(0);
    screen_.setTextPosition(SFixed(0), SFixed(0));
    line("bus ladder: WR low/high, data hold", 0xFFFF);
    uint32_t colours[4];
    for (int i = 0; i < 4; ++i)
        colours[i] = static_cast<uint32_t>(BAND_COLOURS[i]) << 3;
    int32_t y = LADDER_TOP;
    for (const Band& b : BANDS) {
        Text<40> label;
        label += "WR ";
        label.appendUnsigned(b.low);
        label += "/";
        label.appendUnsigned(b.high);
        label += " hold ";
        label.appendUnsigned(b.hold);
        const bool drawn = b.low >= STROBE_RULE.wrLowCycles && b.high >= STROBE_RULE.wrHighCycles;
        if (drawn) {
            label += ": ";
            appendNs(label, b.low);
            label += "/";
            appendNs(label, b.high);
            label += "/";
            appendNs(label, b.hold);
            label += " ns";
        } else {
            label += ": skipped, build at ";
            label.appendUnsigned(STROBE_RULE.wrLowCycles);
        }
        screen_.setTextPosition(SFixed(0), SFixed(y));
        line(label.c_str(), drawn ? 0xFFE0 : 0x8410);
        if (drawn) {
            lcd::setRegister(lcd::REG_CURSOR_X, 0);
            lcd::setRegister(lcd::REG_CURSOR_Y, static_cast<uint16_t>(y + 8));
            lcd::selectRegister(lcd::REG_PIXELS);
            b.draw(colours, BAND_ROWS * BAND_PERIODS_PER_ROW);
        }
        y += BAND_PITCH;
    }
    screen_.setTextPosition(SFixed(0), SFixed(y));
    line("taken: bars as the top band's", 0xFFFF);
    lcd::setRegister(lcd::REG_CURSOR_X, 0);
    lcd::setRegister(lcd::REG_CURSOR_Y, 0);
}

// A: the next page, B: the one before.
void Probe::update() {
    if (!measured_)
        return;
    if (Button::A.justPressed())
        showPage((page_ + 1) % PAGES);
    if (Button::B.justPressed())
        showPage((page_ + PAGES - 1) % PAGES);
}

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
        {"8 flash loads +4", 8 * (LOAD_STORE + FLASH_WAIT), least(probe_flash_stride_4)},
        {"8 flash loads +8", 8 * (LOAD_STORE + FLASH_WAIT), least(probe_flash_stride_8)},
        {"8 flash loads +16", 8 * (LOAD_STORE + FLASH_WAIT), least(probe_flash_stride_16)},
        {"8 flash loads +32", 8 * (LOAD_STORE + FLASH_WAIT), least(probe_flash_stride_32)},
        {"8 flash loads +64", 8 * (LOAD_STORE + FLASH_WAIT), least(probe_flash_stride_64)},
        // BLX, 32 NOPs, BX LR; in flash 17 words fetched.
        {"32 NOPs in RAM", BX + 32 * SIMPLE + BX, least(probe_nops_ram)},
        {"32 NOPs in flash", BX + 32 * SIMPLE + BX + 17 * FLASH_WAIT, least(probe_nops_flash)},
        // BLX, MOVS and NOP (the first word fetched), SUBS and BNE 16 times
        // (the loop's word fetched at its first turn and after each of the
        // 15 taken branches), BX LR (its word fetched).
        {"16 loops in flash", BX + FLASH_WAIT + 2 * SIMPLE + FLASH_WAIT + 16 * SIMPLE + 15 * (TAKEN + FLASH_WAIT) +
                                  NOT_TAKEN + FLASH_WAIT + BX,
         least(probe_loop_flash)},
        {"8 B<c> taken", 8 * TAKEN, least(probe_taken)},
        {"8 B<c> not taken", 8 * NOT_TAKEN, least(probe_not_taken)},
        {"4 BL + BX", 4 * (BL + BX), least(probe_bl_bx)},
        {"4 LDM of 4", 4 * multiple(4), least(probe_ldm)},
        {"4 STM of 4", 4 * multiple(4), least(probe_stm)},
        {"2 PUSH+POP of 4", 2 * 2 * multiple(4), least(probe_push_pop)},
        {"BL, POP {pc}", BL + multiple(1) + popPc(1), least(probe_pop_pc)},
        // The ICSR store, the entry, the handler's BX LR, the return, then
        // the DSB and the ISB (the exception is taken at the store's end).
        {"PendSV in and out", LOAD_STORE + EXCEPTION_ENTRY + BX + EXCEPTION_RETURN + 2 * BARRIER,
         least(probe_pendsv)},
        // The MOV that keeps the first reading, the BL, the row, the
        // counter's address loaded again.
        {"compute row", SIMPLE + BL + COMPUTE_ROW + LOAD_STORE,
         least([line, picture] { return probe_compute_row(line, picture); })},
        {"stream row", SIMPLE + BL + STREAM_ROW + LOAD_STORE,
         least([line] { return probe_stream_row(line, LCDHEIGHT / 2); })},
        // The MOV, the BLX, the frame; once, as it draws the next frame
        // each time. The frame before it ended just now, so the band shows
        // this frame's milliseconds, as in the demo.
        {"frame 63", FRAME_63[STROBE - MIN_STROBE_CYCLES], frameCycles(demo)},
    };
    __asm volatile("cpsie i" ::: "memory");

    serial::write("chip-probe: cycles measured with SysTick and the cycle model's (= the same, x not)\n");
    serial::write(HEAD);
    serial::write("\n");
    int agree = 0;
    const int count = static_cast<int>(sizeof rows / sizeof rows[0]);
    static_assert(sizeof rows / sizeof rows[0] <= MAX_ROWS, "room for the table");
    count_ = count;
    for (int i = 0; i < count; ++i) {
        Row& r = rows[i];
        if (i != 0)
            r.measured = r.measured >= empty ? r.measured - empty : 0;
        table_[i] = r;
        Text<40> line;
        formatRow(line, r);
        serial::write(line.c_str());
        serial::write("\n");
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
    frameLine_ += time.c_str();
    summaryLine_ += summary.c_str();
    serial::write(time.c_str());
    serial::write("\n");
    serial::write(summary.c_str());
    serial::write("\n");
    serial::write("chip-probe: on the LCD, A: the next page (the rest of the table, the bus-speed ladder), B: back\n");
    measured_ = true;
    showPage(0);
}

}  // namespace

// The probe's entry, called by the start-up as the demo's is.
int main() {
    Game game(TIC80::font(), runtime::make<Probe>(TIC80::font()));
    return 0;
}
