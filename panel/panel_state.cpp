// The panel's snapshot: its memory and the controller's registers.
#include <string.h>

#include "panel/panel.h"
#include "panel/state_stream.h"

void Panel::saveState(StateWriter& w) const {
    w.bytes(mem_, sizeof mem_);
    w.put<int32_t>(x_);
    w.put<int32_t>(y_);
    // The member's type sets the width, 2 bytes here and 8 for the count; loadState() must read
    // the same widths in this order.
    w.put(reg_);
    w.put(writes_);
}

void Panel::loadState(StateReader& r) {
    const uint8_t* mem = r.take(sizeof mem_);
    const int32_t x = r.get<int32_t>(), y = r.get<int32_t>();
    const uint16_t reg = r.get<uint16_t>();
    const uint64_t writes = r.get<uint64_t>();
    if (x < 0 || x >= WIDTH || y < 0 || y >= HEIGHT)
        r.fail("a panel cursor off the panel");
    // Checked before any member changes, so a refused snapshot leaves the panel as it was; `mem`
    // is null after a short read.
    if (!r.ok())
        return;
    memcpy(mem_, mem, sizeof mem_);
    x_ = x;
    y_ = y;
    reg_ = reg;
    writes_ = writes;
}
