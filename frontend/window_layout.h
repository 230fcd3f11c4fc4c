// Where the panel sits in the window: scaled by a whole number, centred, the
// rest left black.
#pragma once

namespace frontend {

struct PanelRect {
    int x, y, w, h;
    int scale;
};

// The largest whole multiple of the panel that fits an output of `width` x
// `height` pixels (at least 1, clipped when the output is smaller), centred.
PanelRect panelPlacement(int width, int height);

}  // namespace frontend
