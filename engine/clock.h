// The engine clock: milliseconds since start-up plus the boot time; never goes back.
#pragma once

#include <stdint.h>

int64_t clockMillis();
