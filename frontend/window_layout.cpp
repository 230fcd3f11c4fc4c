/*
 * Fits the panel at the smaller whole scale of the two directions; a smaller output can give
 * negative offsets.
 */
#include "frontend/window_layout.h"

#include <algorithm>

#include "panel/panel.h"

namespace frontend {

PanelRect panelPlacement(int width, int height) {
    const int scale = std::max(1, std::min(width / Panel::WIDTH, height / Panel::HEIGHT));
    const int w = Panel::WIDTH * scale, h = Panel::HEIGHT * scale;
    return {(width - w) / 2, (height - h) / 2, w, h, scale};
}

}  // namespace frontend
