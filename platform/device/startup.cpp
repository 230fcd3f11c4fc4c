// Reset: the vector table, the reset handler and the fault handlers.
#include <stdint.h>
#include <target/start_frame.h>

#include "platform/device/board.h"
#include "platform/device/boot_sequence.h"

// Symbols of the linker script (globe-demo.ld).
extern "C" {
extern uint32_t __stack_top[];
extern uint32_t __stack_limit[];
extern uint32_t _sramfunc[], _eramfunc[], _siramfunc[];
extern uint32_t _sdata[], _edata[], _sidata[];
extern uint32_t _sbss[], _ebss[];
extern const boot::Constructor __init_array_start[], __init_array_end[];

[[noreturn]] void Reset_Handler();
void Default_Handler();
void HardFault_Handler();
void PendSV_Handler();
void SysTick_Handler();
void PINT0_Handler();
void PINT1_Handler();
}

// The program's entry, app/entry.cpp's main(), under a name C++ lets us call.
int programEntry() __asm__("main");

namespace {

using Handler = void (*)();

// Word 0 is the initial stack pointer, words 1-15 the core's exceptions,
// words 16-47 the chip's interrupts 0-31. Word 7 is reserved on this core;
// the boot ROM reads it as the checksum of words 0-6, which the build writes
// into the image after linking (tools/device/fw-checksum).
struct VectorTable {
    const void* initialStack;
    Handler vectors[47];
};
static_assert(sizeof(VectorTable) == 48 * 4);

// The words below the stack pointer are free until the first call: fill them
// up to a little under the reset handler's own frame.
__attribute__((always_inline)) inline void paintFreeStack() {
    uint32_t* sp;
    __asm volatile("mov %0, sp" : "=r"(sp));
    boot::fillWords(__stack_limit, sp - 16, boot::STACK_PAINT);
}

struct DeviceSteps {
    // The core clock that startClocks() reached, kept here on the stack
    // until RAM is laid out.
    uint32_t coreHz = 0;
    void clocks() { coreHz = board::startClocks(); }
    void loadRam() {
        boot::copyWords(_sramfunc, _eramfunc, _siramfunc);
        boot::copyWords(_sdata, _edata, _sidata);
        boot::fillWords(_sbss, _ebss, 0);
        startframe::atReset(globe_start_frame);
        paintFreeStack();
    }
    void peripherals() { board::startPeripherals(coreHz); }
    void constructors() { boot::runConstructors(__init_array_start, __init_array_end); }
    void entry() { programEntry(); }
};

}  // namespace

extern "C" __attribute__((section(".isr_vector"), used)) const VectorTable vectorTable = {
    __stack_top,
    {
        Reset_Handler,      // 1
        Default_Handler,    // 2 NMI
        HardFault_Handler,  // 3
        nullptr, nullptr, nullptr,
        nullptr,            // 7: the boot ROM's checksum, written after linking
        nullptr, nullptr, nullptr,
        Default_Handler,    // 11 SVCall
        nullptr, nullptr,
        PendSV_Handler,     // 14
        SysTick_Handler,    // 15
        // Interrupts 0-7 are the pin interrupts PINT0-7; only 0 and 1 are used.
        PINT0_Handler, PINT1_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler,
        Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    },
};

extern "C" void Reset_Handler() {
    DeviceSteps steps;
    boot::start(steps);
    // The engine loop never returns; should it ever, stop here.
    for (;;) {
    }
}

// An interrupt nobody enabled, or a fault: stop where a debugger can see it.
extern "C" void Default_Handler() {
    for (;;) {
    }
}

// The demo pends no PendSV; an image that does (the chip probe) gives its own.
extern "C" void PendSV_Handler() __attribute__((weak, alias("Default_Handler")));

extern "C" void HardFault_Handler() {
    for (;;) {
    }
}
