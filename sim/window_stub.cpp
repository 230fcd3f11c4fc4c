/*
 * Refuses a windowed run with a message on stderr and status 2.
 */
#include <stdio.h>

#include "window.h"

namespace sim {

int runWindow(const Options&, Machine&) {
    fprintf(stderr, "globe-demo: cannot open a window: this build has no window support; use --headless\n");
    return 2;
}

}  // namespace sim
