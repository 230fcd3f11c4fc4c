/* A hello-world for any chip emulator with semihosting: newlib's rdimon
 * library prints through it and exits with main's status. Built by the
 * firmware build (semihosting-hello.elf and .bin); run it with
 * globe-demo --firmware build/device/semihosting-hello.elf --semihosting. */
#include <stdio.h>
#include <stdlib.h>

extern char __stack_top[], __data_start__[], __data_end__[], __data_load__[];
extern void _start(void);

/* rdimon's start-up (_start) zeroes .bss, sets up the library and calls
 * main, but leaves .data to a loader: a chip starts from flash, so the reset
 * copies it first. */
static void reset(void) {
    for (char *to = __data_start__, *from = __data_load__; to < __data_end__;)
        *to++ = *from++;
    _start();
}

static void unexpected(void) {
    for (;;) {
    }
}

/* The vector table: the stack's top, the reset, then every other exception
 * stops in a loop. */
__attribute__((section(".isr_vector"), used)) static void (*const vectors[48])(void) = {
    (void (*)(void))__stack_top, reset, unexpected, unexpected, unexpected, unexpected, unexpected, unexpected,
    unexpected, unexpected, unexpected, unexpected, unexpected, unexpected, unexpected, unexpected,
};

int main(void) {
    printf("hello from the emulated chip\n");
    int sum = 0;
    for (int i = 1; i <= 10; ++i)
        sum += i;
    printf("1 + 2 + ... + 10 = %d\n", sum);
    return sum == 55 ? 3 : 1;
}
