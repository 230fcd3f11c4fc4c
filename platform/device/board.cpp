// The board start-up: clocks, pins, the LCD controller, the pin interrupts.
#include "platform/device/board.h"

#include <target/lcd_bus.h>

#include "platform/device/registers.h"
#include "engine/game.h"
#include "engine/lcd.h"
#include "engine/pin_map.h"
#include "engine/serial.h"

using reg::at;

#if GLOBE_LCD_STROBE_CYCLES != 2  // DEFAULT_STROBE_CYCLES
// The strobe width this build keeps, marked where the emulator looks for it
// (panel/strobe_rule.h); the linker script keeps the section. A default
// build has none, so its image is as it was before the setting existed.
extern "C" __attribute__((used, section(".rodata.globe_strobe_mark"), aligned(4)))
const uint32_t globe_strobe_mark[STROBE_MARK_WORDS] = {STROBE_MARK[0], STROBE_MARK[1], STROBE_MARK[2],
                                                       strobeMarkValue(GLOBE_LCD_STROBE_CYCLES)};
#endif

namespace {

void setBits(uint32_t address, uint32_t bits) { at(address) = at(address) | bits; }
void clearBits(uint32_t address, uint32_t bits) { at(address) = at(address) & ~bits; }

// Every PDRUNCFG write goes through here: the wanted bits with the reserved
// ones at their fixed values, never what they read back.
void writePowerConfig(uint32_t value) {
    namespace sc = reg::syscon;
    at(sc::PDRUNCFG) = (value & sc::PDRUNCFG_WRITABLE) | sc::PDRUNCFG_RESERVED_ONES;
}
void powerUp(uint32_t bits) { writePowerConfig(at(reg::syscon::PDRUNCFG) & ~bits); }
void powerDown(uint32_t bits) { writePowerConfig(at(reg::syscon::PDRUNCFG) | bits); }

// The PLL locks within a fraction of a millisecond by the manual. Each poll
// takes at least 7 cycles (load, test, two branches, count), so this many
// polls give it at least 3.5 ms of the 12 MHz internal clock.
constexpr uint32_t LOCK_POLLS = 6000;

bool waitForLock() {
    for (uint32_t n = LOCK_POLLS; n != 0; --n) {
        if (at(reg::syscon::SYSPLLSTAT) & reg::syscon::PLL_LOCK)
            return true;
    }
    return false;
}

// A clock source change takes effect on a 0 -> 1 write of its update-enable register.
void latch(uint32_t updateEnable) {
    at(updateEnable) = 0;
    at(updateEnable) = 1;
}

// One pin's IOCON: its GPIO function, the given pull mode, digital.
void configurePin(uint32_t port, uint32_t pin, uint32_t mode) {
    namespace io = reg::iocon;
    const uint32_t address = io::pin(port, pin);
    at(address) = (at(address) & ~(io::FUNC_MASK | io::MODE_MASK)) | reg::unconfirmed::gpioFunction(port, pin) |
                  mode | io::DIGITAL;
}

constexpr pinmap::Pin BUTTONS[] = {pinmap::A,  pinmap::B,    pinmap::Flash, pinmap::Reset,
                                   pinmap::Up, pinmap::Down, pinmap::Left,  pinmap::Right};

// Buttons are inputs (GPIO DIR 0 at reset), high while pressed: pulled down.
void startButtons() {
    for (const pinmap::Pin& p : BUTTONS)
        configurePin(p.port, p.pin, reg::iocon::MODE_PULL_DOWN);
}

// The bus lines are outputs; their levels are set before they are driven:
// CD, WR, RD and RES high, so the controller sees no strobe.
void startBusPins() {
    namespace io = reg::iocon;
    using namespace lcd::bus;
    configurePin(0, 2, io::MODE_NONE);
    configurePin(1, 0, io::MODE_NONE);
    configurePin(1, 12, io::MODE_NONE);
    configurePin(1, 24, io::MODE_NONE);
    for (uint32_t pin = 3; pin <= 18; ++pin)
        configurePin(2, pin, io::MODE_NONE);

    at(reg::gpio::mask(2)) = DATA_MASK;
    at(reg::gpio::set(0)) = CD;
    at(reg::gpio::set(1)) = WR | RD | RES;
    setBits(reg::gpio::dir(0), CD);
    setBits(reg::gpio::dir(1), WR | RD | RES);
    setBits(reg::gpio::dir(2), ~DATA_MASK);
}

// The controller's set-up after its reset, as register, value pairs; WAIT
// marks a pause of `value` milliseconds. The power, oscillator and gamma
// values are our best reading of what a 220 x 176 controller of this kind
// needs on this panel; the screen's behaviour depends only on the entry
// mode, the cursor and the window, which come last.
constexpr uint16_t WAIT = 0xFFFF;
struct RegisterValue {
    uint16_t reg;
    uint16_t value;
};
constexpr RegisterValue CONTROLLER_SETUP[] = {
    // Power control 1-5 off, then brought up step by step.
    {0x10, 0x0000}, {0x11, 0x0000}, {0x12, 0x0000}, {0x13, 0x0000}, {0x14, 0x0000},
    {WAIT, 40},
    {0x11, 0x0018},  // step-up circuits: VCI1, VC ratios
    {0x12, 0x6121},  // grey-scale voltage
    {0x13, 0x006F},  // VCOM high level
    {0x14, 0x495F},  // VCOM amplitude and VCOMH
    {0x10, 0x0800},  // power control 1: amplifier constant current
    {WAIT, 10},
    {0x11, 0x103B},  // step-up circuits on
    {WAIT, 50},
    {0x01, 0x011C},  // driver output: 220 gate lines, source shift direction
    {0x02, 0x0100},  // line inversion
    {0x03, 0x1038},  // entry mode: RGB order, both addresses increase, x first
    {0x07, 0x0000},  // display off while it is set up
    {0x08, 0x0808},  // front and back porch
    {0x0B, 0x1100},  // frame cycle
    {0x0C, 0x0000},  // RGB interface off: the system bus writes the pixels
    {0x0F, 0x0D01},  // oscillator on, its frequency
    {0x15, 0x0020},  // VCI recycling
    {0x20, 0x0000},  // cursor y
    {0x21, 0x0000},  // cursor x
    {0x30, 0x0000},  // gate scan start
    {0x31, 0x00DB}, {0x32, 0x0000},  // vertical scroll window
    {0x33, 0x0000}, {0x34, 0x00DB}, {0x35, 0x0000},  // partial display area
    {0x36, 0x00AF}, {0x37, 0x0000},  // window: rows 0-175
    {0x38, 0x00DB}, {0x39, 0x0000},  // window: columns 0-219
    // Gamma curve.
    {0x50, 0x0000}, {0x51, 0x0808}, {0x52, 0x080A}, {0x53, 0x000A}, {0x54, 0x0A08},
    {0x55, 0x0808}, {0x56, 0x0000}, {0x57, 0x0A00}, {0x58, 0x0710}, {0x59, 0x0710},
    {0x07, 0x0012},  // display: gates on, output still off
    {WAIT, 50},
    {0x07, 0x1017},  // display on
};

// The controller's reset pulse, then its set-up; it ends with the pixel
// register selected and CD high, ready for data.
void startController() {
    using namespace lcd::bus;
    board::waitMillis(1);
    at(reg::gpio::clr(1)) = RES;
    board::waitMillis(10);
    at(reg::gpio::set(1)) = RES;
    board::waitMillis(50);
    for (const RegisterValue& rv : CONTROLLER_SETUP) {
        if (rv.reg == WAIT)
            board::waitMillis(rv.value);
        else
            lcd::setRegister(rv.reg, rv.value);
    }
    lcd::selectRegister(lcd::REG_PIXELS);
    set0() = CD;
}

constexpr uint32_t RESET_INTERRUPT = 0;  // PINT0 / NVIC interrupt 0
constexpr uint32_t FLASH_INTERRUPT = 1;  // PINT1 / NVIC interrupt 1
static_assert(pinmap::Reset.port <= 1 && pinmap::Flash.port <= 1, "pin interrupts reach ports 0 and 1 only");

// Rising edges of Reset and Flash raise pin interrupts 0 and 1.
void startPinInterrupts() {
    namespace pi = reg::pint;
    const uint32_t bits = (1u << RESET_INTERRUPT) | (1u << FLASH_INTERRUPT);
    at(reg::syscon::pintsel(RESET_INTERRUPT)) = pi::selectNumber(pinmap::Reset.port, pinmap::Reset.pin);
    at(reg::syscon::pintsel(FLASH_INTERRUPT)) = pi::selectNumber(pinmap::Flash.port, pinmap::Flash.pin);
    clearBits(pi::ISEL, bits);
    at(pi::CIENF) = bits;
    at(pi::RISE) = bits;
    at(pi::FALL) = bits;
    at(pi::IST) = bits;
    at(pi::SIENR) = bits;
    at(reg::nvic::ICPR) = bits;
    at(reg::nvic::ISER) = bits;
}

}  // namespace

namespace board {

uint32_t startClocks() {
    namespace sc = reg::syscon;
    powerUp(sc::PD_IRC);
    at(sc::SYSPLLCLKSEL) = sc::CLKSEL_IRC;
    latch(sc::SYSPLLCLKUEN);
    // Three clocks per flash access before the clock rises past what fewer
    // allow; right for the 12 MHz clock too, should the PLL not lock.
    at(reg::flash::FLASHCFG) =
        (at(reg::flash::FLASHCFG) & ~reg::flash::ACCESS_TIME_MASK) | reg::flash::accessTime(3);
    // The PLL's dividers change only while it is powered down.
    powerDown(sc::PD_SYSPLL);
    at(sc::SYSPLLCTRL) = reg::unconfirmed::SYSPLLCTRL_48MHZ;
    powerUp(sc::PD_SYSPLL);
    if (!waitForLock()) {
        // Left on the internal oscillator; the PLL is of no use unlocked.
        powerDown(sc::PD_SYSPLL);
        return IRC_HZ;
    }
    at(sc::SYSAHBCLKDIV) = 1;
    at(sc::MAINCLKSEL) = sc::MAINCLK_PLL_OUT;
    latch(sc::MAINCLKUEN);
    return PLL_HZ;
}

void startPeripherals(uint32_t coreHz) {
    namespace sc = reg::syscon;
    setBits(sc::SYSAHBCLKCTRL, sc::AHB_GPIO | sc::AHB_USART0 | sc::AHB_IOCON | sc::AHB_PINT | sc::AHB_RTC);
    startClock(coreHz);
    startButtons();
    startBusPins();
    startController();
    startSerial(coreHz);
    if (coreHz != PLL_HZ)
        serial::write(PLL_FALLBACK_LINE);
    startPinInterrupts();
}

}  // namespace board

// Reset's rising edge: the engine's menu, once the running update returns.
extern "C" void PINT0_Handler() {
    reg::at(reg::pint::IST) = 1u << RESET_INTERRUPT;
    Game::requestMenu();
}

// Flash's rising edge: a system reset.
extern "C" void PINT1_Handler() {
    reg::at(reg::pint::IST) = 1u << FLASH_INTERRUPT;
    __asm volatile("dsb" ::: "memory");
    reg::at(reg::scb::AIRCR) = reg::scb::AIRCR_SYSTEM_RESET;
    __asm volatile("dsb" ::: "memory");
    for (;;) {
    }
}
