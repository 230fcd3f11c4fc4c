/*
 * Describes the chip's peripherals as data, down to registers and bit fields, and turns that
 * description into a CMSIS-SVD document, the XML from which debuggers show registers by name. One
 * table, built on first use, holds it all: peripherals() hands it out and svd() walks it, so the
 * two agree. Small helpers add what only some rows need, such as repetition, a read effect or bit
 * fields. Nothing here accesses the emulated registers themselves.
 */
#include "fwemu/register_map.h"

#include <stdio.h>

namespace fwemu::chip {
namespace {

constexpr Access RW = Access::ReadWrite, RO = Access::ReadOnly, WO = Access::WriteOnly;
// Reset masks: a set bit means that the reset value given for that bit can be relied on. NONE goes
// with registers that have no fixed value to expect, such as write-only ones, pin levels that
// follow the outside, and the RTC's COUNT, which runs on.
constexpr uint32_t ALL = 0xFFFFFFFF, NONE = 0;

// Turns one row into `dim` registers, `increment` bytes apart, the first of them numbered `first`.
// The row's name needs a %s where the number goes. A `dim` other than 0 is what makes svd() write
// the row as an array.
Register array(Register r, uint16_t dim, uint16_t increment, uint16_t first = 0) {
    r.dim = dim;
    r.dimIncrement = increment;
    r.firstIndex = first;
    return r;
}

// Marks a register whose read changes the chip, for example SYST_CSR, where reading clears
// COUNTFLAG. svd() passes the mark on as a read action. A row for such a register needs this
// wrapper, or a debugger's register view may read it freely and disturb the program.
Register effect(Register r) {
    r.readHasEffect = true;
    return r;
}

// Attaches bit fields, each given as name, lowest bit, width and description. Like the other
// helpers it takes the row by value and returns it, so that calls can be nested, as in
// effect(withFields(...)). The fields need not cover the register or come in bit order.
Register withFields(Register r, std::vector<Field> fields) {
    r.fields = std::move(fields);
    return r;
}

// The single-pin registers get one array per port, whose index is the pin. The registers from DIR
// on get one array each, whose index is the port, so DIR2 is at 0x2000 + 2 * 4 = 0x2008.
std::vector<Register> gpioRegisters() {
    std::vector<Register> r;
    char const* const bytes[] = {"B0_%s", "B1_%s", "B2_%s"};
    char const* const words[] = {"W0_%s", "W1_%s", "W2_%s"};
    for (uint32_t p = 0; p < 3; ++p)
        r.push_back(array({bytes[p], 0x20 * p, 8, RW, 0, NONE, "The level of one pin of the port (bit 0); a write sets its output"},
                          32, 1));
    // 32 words of 4 bytes fill 0x80, exactly the distance to the next port's array. The word of
    // P1.12 is therefore at 0x1000 + 0x80 + 4 * 12 = 0x10B0.
    for (uint32_t p = 0; p < 3; ++p)
        r.push_back(array({words[p], 0x1000 + 0x80 * p, 32, RW, 0, NONE,
                           "The level of one pin of the port: all ones or zero; a write of non-zero sets its output"},
                          32, 4));
    r.push_back(array({"DIR%s", 0x2000, 32, RW, 0, ALL, "The port's directions: 1 output"}, 3, 4));
    // Example: with MASK2 at 0xFFF80007, bits 3 to 18 are clear, so a store to MPIN2 changes only
    // P2.3-P2.18, the LCD's data lines, and leaves the port's other outputs alone.
    r.push_back(array({"MASK%s", 0x2080, 32, RW, 0, ALL, "The port's mask for MPIN: 1 leaves the pin alone"}, 3, 4));
    // No reset value is promised, because the levels include what is driven onto the input pins
    // from outside, and Gpio::reset() leaves that in place.
    r.push_back(array({"PIN%s", 0x2100, 32, RW, 0, NONE, "The port's levels; a write sets the outputs"}, 3, 4));
    r.push_back(array({"MPIN%s", 0x2180, 32, RW, 0, NONE, "The port's levels and outputs through MASK"}, 3, 4));
    r.push_back(array({"SET%s", 0x2200, 32, RW, 0, ALL, "The port's outputs; a write of 1 sets a pin"}, 3, 4));
    r.push_back(array({"CLR%s", 0x2280, 32, WO, 0, NONE, "A write of 1 clears a pin's output"}, 3, 4));
    r.push_back(array({"NOT%s", 0x2300, 32, WO, 0, NONE, "A write of 1 toggles a pin's output"}, 3, 4));
    return r;
}

const std::vector<Peripheral>& table() {
    // Built on the first call and kept until the program ends, so references into it stay valid.
    // The columns of a register row are name, offset, width in bits, access, reset value, reset
    // mask and description. They are matched by position, so a value left out or swapped lands in
    // the wrong member.
    static const std::vector<Peripheral> p = {
        {"GPIO", GPIO_BASE, GPIO_SIZE,
         "The GPIO ports on the single-cycle I/O port; the LCD bus is CD on P0.2, WR on P1.12, D0-D15 on P2.3-P2.18",
         gpioRegisters()},
        {"PINT", PINT_BASE, PINT_SIZE, "The pin interrupts (edge mode)",
         {
             {"ISEL", 0x00, 32, RW, 0, ALL, "Mode: 0 edge (the only one modelled)"},
             {"IENR", 0x04, 32, RW, 0, ALL, "Rising-edge interrupts enabled"},
             {"SIENR", 0x08, 32, WO, 0, NONE, "Sets bits of IENR"},
             {"CIENR", 0x0C, 32, WO, 0, NONE, "Clears bits of IENR"},
             {"IENF", 0x10, 32, RW, 0, ALL, "Falling-edge interrupts enabled"},
             {"SIENF", 0x14, 32, WO, 0, NONE, "Sets bits of IENF"},
             {"CIENF", 0x18, 32, WO, 0, NONE, "Clears bits of IENF"},
             {"RISE", 0x1C, 32, RW, 0, ALL, "Rising edges seen; a write of 1 clears"},
             {"FALL", 0x20, 32, RW, 0, ALL, "Falling edges seen; a write of 1 clears"},
             {"IST", 0x24, 32, RW, 0, ALL, "The interrupts pending; a write of 1 clears"},
         }},
        {"SCS", SCS_BASE, SCS_SIZE, "SysTick, the NVIC and the system control block",
         {
             effect(withFields({"SYST_CSR", 0x010, 32, RW, 0, ALL, "SysTick control and status"},
                               {{"ENABLE", 0, 1, "The counter runs"},
                                {"TICKINT", 1, 1, "Reaching 0 makes SysTick pending"},
                                {"CLKSOURCE", 2, 1, "1: the core clock"},
                                {"COUNTFLAG", 16, 1, "Reached 0 since last read (cleared by reading)"}})),
             withFields({"SYST_RVR", 0x014, 32, RW, 0, NONE, "SysTick reload value"}, {{"RELOAD", 0, 24, "The reload value"}}),
             withFields({"SYST_CVR", 0x018, 32, RW, 0, NONE, "SysTick current value; a write clears it"},
                        {{"CURRENT", 0, 24, "The count"}}),
             {"NVIC_ISER", 0x100, 32, RW, 0, ALL, "Interrupts enabled; a write of 1 enables"},
             {"NVIC_ICER", 0x180, 32, RW, 0, ALL, "Interrupts enabled; a write of 1 disables"},
             {"NVIC_ISPR", 0x200, 32, RW, 0, ALL, "Interrupts pending; a write of 1 sets pending"},
             {"NVIC_ICPR", 0x280, 32, RW, 0, ALL, "Interrupts pending; a write of 1 clears pending"},
             array({"NVIC_IPR%s", 0x400, 32, RW, 0, ALL, "Priorities of four interrupts, bits 7:6 of each byte"}, 8, 4),
             {"CPUID", 0xD00, 32, RO, 0x410CC601, ALL, "The core: Cortex-M0+ r0p1"},
             withFields({"ICSR", 0xD04, 32, RW, 0, ALL, "Interrupt control and state"},
                        {{"VECTACTIVE", 0, 9, "The exception running"},
                         {"ISRPENDING", 22, 1, "An interrupt is pending"},
                         {"PENDSTSET", 26, 1, "SysTick pending; a write of 1 sets it"},
                         {"PENDSTCLR", 25, 1, "A write of 1 clears SysTick pending"},
                         {"PENDSVSET", 28, 1, "PendSV pending; a write of 1 sets it"},
                         {"PENDSVCLR", 27, 1, "A write of 1 clears PendSV pending"}}),
             {"VTOR", 0xD08, 32, RW, 0, ALL, "Vector table offset"},
             withFields({"AIRCR", 0xD0C, 32, RW, 0xFA050000, ALL, "Application interrupt and reset control"},
                        {{"SYSRESETREQ", 2, 1, "With VECTKEY 0x05FA: a system reset"},
                         {"VECTKEY", 16, 16, "0x05FA to write; reads 0xFA05"}}),
             {"SCR", 0xD10, 32, RW, 0, ALL, "System control (sleep)"},
             {"CCR", 0xD14, 32, RO, 0x00000208, ALL, "Configuration: STKALIGN and UNALIGN_TRP, fixed"},
             {"SHPR2", 0xD1C, 32, RW, 0, ALL, "SVCall's priority, bits 31:30"},
             {"SHPR3", 0xD20, 32, RW, 0, ALL, "PendSV's (23:22) and SysTick's (31:30) priorities"},
         }},
        {"SYSCON", SYSCON_BASE, APB_BLOCK, "System configuration: clocks, power, pin interrupt selection",
         {
             {"SYSMEMREMAP", 0x000, 32, RW, 0x2, ALL, "Memory remap: user flash"},
             {"PRESETCTRL", 0x004, 32, RW, 0, ALL, "Peripheral reset control"},
             withFields({"SYSPLLCTRL", 0x008, 32, RW, 0, ALL, "System PLL control (written while it is powered down)"},
                        {{"MSEL", 0, 5, "Feedback divider: M = MSEL + 1"}, {"PSEL", 5, 2, "Post divider: P = 2^PSEL"}}),
             withFields({"SYSPLLSTAT", 0x00C, 32, RO, 0, ALL, "System PLL status"}, {{"LOCK", 0, 1, "The PLL has locked"}}),
             {"SYSOSCCTRL", 0x020, 32, RW, 0, ALL, "System oscillator control"},
             {"WDTOSCCTRL", 0x024, 32, RW, 0xA0, ALL, "Watchdog oscillator control"},
             {"SYSRSTSTAT", 0x030, 32, RW, 0x1, ALL, "System reset status: power-on"},
             {"SYSPLLCLKSEL", 0x040, 32, RW, 0, ALL, "System PLL input: 0 the IRC"},
             {"SYSPLLCLKUEN", 0x044, 32, RW, 0x1, ALL, "System PLL input update enable"},
             {"MAINCLKSEL", 0x070, 32, RW, 0, ALL, "Main clock: 0 IRC, 1 PLL input, 2 watchdog, 3 PLL output"},
             {"MAINCLKUEN", 0x074, 32, RW, 0x1, ALL, "Main clock update: takes MAINCLKSEL on 0 then 1"},
             {"SYSAHBCLKDIV", 0x078, 32, RW, 0x1, ALL, "The core clock's divider of the main clock"},
             {"SYSAHBCLKCTRL", 0x080, 32, RW, 0x0001005F, ALL, "Clocks of the memories and peripherals"},
             withFields({"USART0CLKDIV", 0x098, 32, RW, 0, ALL, "USART0's clock divider of the main clock"},
                        {{"DIV", 0, 8, "0: clock off"}}),
             {"SYSTCKCAL", 0x154, 32, RW, 0x4, ALL, "SysTick calibration"},
             {"IRQLATENCY", 0x170, 32, RW, 0x10, ALL, "Interrupt latency"},
             array({"PINTSEL%s", 0x178, 32, RW, 0, ALL, "The pin of pin interrupt n: 0-23 P0, 24-55 P1"}, 8, 4),
             {"PDSLEEPCFG", 0x230, 32, RW, 0xFFFF, ALL, "Power in deep sleep"},
             {"PDAWAKECFG", 0x234, 32, RW, 0xEDF0, ALL, "Power after waking"},
             withFields({"PDRUNCFG", 0x238, 32, RW, 0xEDF0, ALL,
                         "Power configuration: written as (value & 0x25FF) | 0xC800"},
                        {{"IRCOUT_PD", 0, 1, "IRC output powered down"},
                         {"IRC_PD", 1, 1, "IRC powered down"},
                         {"FLASH_PD", 2, 1, "Flash powered down"},
                         {"SYSPLL_PD", 7, 1, "System PLL powered down"}}),
         }},
        {"IOCON", IOCON_BASE, APB_BLOCK, "Pin functions, pull-ups and modes",
         {
             array({"PIO0_%s", 0x000, 32, RW, 0x90, ALL, "Pin P0.n's function and mode"}, 24, 4),
             array({"PIO1_%s", 0x060, 32, RW, 0x90, ALL, "Pin P1.n's function and mode"}, 32, 4),
             {"PIO2_0", 0x0F0, 32, RW, 0x90, ALL, "Pin P2.0's function and mode"},
             {"PIO2_1", 0x0F4, 32, RW, 0x90, ALL, "Pin P2.1's function and mode"},
             array({"PIO2_%s", 0x0FC, 32, RW, 0x90, ALL, "Pin P2.n's function and mode"}, 22, 4, 2),
         }},
        {"FLASHCTRL", FLASHCTRL_BASE, APB_BLOCK, "Flash controller",
         {
             withFields({"FLASHCFG", 0x010, 32, RW, 0x2, ALL, "Flash access time"},
                        {{"FLASHTIM", 0, 2, "Clocks per access less one: 2 for 3 clocks (48 MHz needs 3)"}}),
         }},
        {"RTC", RTC_BASE, APB_BLOCK, "Real-time clock",
         {
             {"CTRL", 0x00, 32, RW, 0, ALL, "Control"},
             {"MATCH", 0x04, 32, RW, 0, ALL, "Match value"},
             {"COUNT", 0x08, 32, RW, 0, NONE, "Seconds counted since power-on"},
             {"WAKE", 0x0C, 32, RW, 0, ALL, "Wake-up timer"},
         }},
        {"USART0", USART0_BASE, APB_BLOCK, "USART0, 16550-style; the transmitter is always empty",
         {
             effect({"RBR_THR_DLL", 0x00, 32, RW, 0, NONE,
                     "Receive buffer (read: takes a byte) / transmit holding; the divisor latch's low byte while "
                     "LCR.DLAB"}),
             {"IER_DLM", 0x04, 32, RW, 0, ALL, "Interrupt enable; the divisor latch's high byte while LCR.DLAB"},
             effect({"IIR_FCR", 0x08, 32, RW, 0x01, ALL,
                     "Interrupt identification (read: clears the transmitter's interrupt) / FIFO control"}),
             withFields({"LCR", 0x0C, 32, RW, 0, ALL, "Line control"},
                        {{"WLS", 0, 2, "Word length: 3 for 8 bits"},
                         {"SBS", 2, 1, "Stop bits"},
                         {"PE", 3, 1, "Parity enable"},
                         {"DLAB", 7, 1, "The divisor latch at offsets 0 and 4"}}),
             {"MCR", 0x10, 32, RW, 0, ALL, "Modem control"},
             effect(withFields({"LSR", 0x14, 32, RO, 0x60, ALL, "Line status (read: clears the error bits)"},
                               {{"THRE", 5, 1, "Transmit holding register empty"}, {"TEMT", 6, 1, "Transmitter empty"}})),
             {"SCR", 0x1C, 32, RW, 0, ALL, "Scratch pad"},
             {"ACR", 0x20, 32, RW, 0, ALL, "Auto-baud control"},
             withFields({"FDR", 0x28, 32, RW, 0x10, ALL, "Fractional divider: baud = PCLK / (16 DL (1 + DIVADDVAL / MULVAL))"},
                        {{"DIVADDVAL", 0, 4, "The fraction's numerator"}, {"MULVAL", 4, 4, "Its denominator (from 1)"}}),
             {"TER", 0x30, 32, RW, 0x80, ALL, "Transmit enable"},
         }},
    };
    return p;
}

// `digits` is a minimum that pads with zeros, not a limit: with 3 digits, 0x8 gives 0x008 while
// 0x2000 is still written in full. The buffer holds the prefix, eight digits and the terminating
// zero with room to spare.
std::string hex(uint32_t v, int digits = 8) {
    char b[16];
    snprintf(b, sizeof b, "0x%0*X", digits, v);
    return b;
}

// The words are those that SVD defines for its access element, so they must not be reworded. The
// switch has no default, which lets a compiler warn when an enumerator is added; a value not
// matched above ends up as read-write.
const char* accessName(Access a) {
    switch (a) {
    case Access::ReadOnly:
        return "read-only";
    case Access::WriteOnly:
        return "write-only";
    case Access::ReadWrite:
        break;
    }
    return "read-write";
}

// Escapes text that goes between tags; PDRUNCFG's description, for one, contains an ampersand that
// would otherwise make the document malformed. Quotes are left alone, so the result is not fit for
// an attribute value. Names are written without this call and so must be free of these characters.
std::string xml(const char* s) {
    std::string out;
    for (; *s; ++s) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += *s;
        }
    }
    return out;
}

}  // namespace

// The caller gets the shared table itself, not a copy.
const std::vector<Peripheral>& peripherals() { return table(); }

// Builds the whole document as one string, in the table's order and with the same result at each
// call. The text is put together by hand, without an XML library, so every opening tag needs its
// closing tag further down.
std::string svd() {
    // The size, access and reset values given here for the device are defaults, which each
    // register below overrides with its own. The two priority bits match the NVIC_IPR rows, where
    // a priority takes bits 7:6 of its byte.
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
                    "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
                    "  <vendor>globe-demo</vendor>\n"
                    "  <name>GLOBE_M0PLUS</name>\n"
                    "  <version>1.0</version>\n"
                    "  <description>The emulated chip of globe-demo: every peripheral register its models hold "
                    "(generated from the emulator's register map)</description>\n"
                    "  <cpu>\n    <name>CM0PLUS</name>\n    <revision>r0p1</revision>\n    <endian>little</endian>\n"
                    "    <mpuPresent>false</mpuPresent>\n    <fpuPresent>false</fpuPresent>\n"
                    "    <vtorPresent>true</vtorPresent>\n    <nvicPrioBits>2</nvicPrioBits>\n"
                    "    <vendorSystickConfig>false</vendorSystickConfig>\n  </cpu>\n"
                    "  <addressUnitBits>8</addressUnitBits>\n  <width>32</width>\n  <size>32</size>\n"
                    "  <access>read-write</access>\n  <resetValue>0x00000000</resetValue>\n"
                    "  <resetMask>0xFFFFFFFF</resetMask>\n  <peripherals>\n";
    for (const Peripheral& p : table()) {
        x += "    <peripheral>\n      <name>" + std::string(p.name) + "</name>\n      <description>" +
             xml(p.description) + "</description>\n      <baseAddress>" + hex(p.base) +
             "</baseAddress>\n      <addressBlock>\n        <offset>0x0</offset>\n        <size>" + hex(p.size) +
             "</size>\n        <usage>registers</usage>\n      </addressBlock>\n      <registers>\n";
        // The SVD schema fixes the order of a register's elements: the array part first, then
        // name, description, offset, size, access and reset values, with the read action and the
        // fields last. A new element has to go in at its place.
        for (const Register& r : p.registers) {
            x += "        <register>\n";
            if (r.dim) {
                x += "          <dim>" + std::to_string(r.dim) + "</dim>\n          <dimIncrement>" +
                     hex(r.dimIncrement, 1) + "</dimIncrement>\n";
                // Without an index list a reader numbers the array from 0, so the list is needed
                // only for another start. PIO2_%s starts at 2 and has 22 entries, which gives
                // 2-23; its last register is at 0xFC + 21 * 4 = 0x150, as in iocon.cpp.
                if (r.firstIndex)
                    x += "          <dimIndex>" + std::to_string(r.firstIndex) + "-" +
                         std::to_string(r.firstIndex + r.dim - 1) + "</dimIndex>\n";
            }
            // An array's name goes out with its %s still in it, for the SVD reader to replace with
            // each index. The offset counts from the peripheral's base address, and for an array
            // it is that of the first entry.
            x += "          <name>" + std::string(r.name) + "</name>\n          <description>" + xml(r.description) +
                 "</description>\n          <addressOffset>" + hex(r.offset, 3) + "</addressOffset>\n          <size>" +
                 std::to_string(r.bits) + "</size>\n          <access>" + accessName(r.access) +
                 "</access>\n          <resetValue>" + hex(r.resetValue) + "</resetValue>\n          <resetMask>" +
                 hex(r.resetMask) + "</resetMask>\n";
            // A read with an effect is marked, so that a debugger leaves it alone.
            if (r.readHasEffect)
                x += "          <readAction>modify</readAction>\n";
            // A register without fields gets no fields element at all, rather than an empty one.
            if (!r.fields.empty()) {
                x += "          <fields>\n";
                // A field is placed by its lowest bit and its width: MULVAL with 4 and 4 covers
                // bits 7:4 of FDR.
                for (const Field& f : r.fields)
                    x += "            <field>\n              <name>" + std::string(f.name) +
                         "</name>\n              <description>" + xml(f.description) +
                         "</description>\n              <bitOffset>" + std::to_string(f.lsb) +
                         "</bitOffset>\n              <bitWidth>" + std::to_string(f.width) +
                         "</bitWidth>\n            </field>\n";
                x += "          </fields>\n";
            }
            x += "        </register>\n";
        }
        x += "      </registers>\n    </peripheral>\n";
    }
    x += "  </peripherals>\n</device>\n";
    return x;
}

}  // namespace fwemu::chip
