#include <target/start_frame.h>

// Outside .data and .bss, so that the start-up's copying and zeroing pass it by.
__attribute__((section(".noinit"))) volatile startframe::Cell globe_start_frame;
