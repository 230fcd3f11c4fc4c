// The panel's memory as the runner writes it out.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "panel/panel.h"

namespace sim {

// 220 x 176 little-endian RGB565, row 0 first (77,440 bytes).
std::vector<uint8_t> panelDump(const Panel& panel);

// RGB888, the 5- and 6-bit channels widened by bit replication.
std::vector<uint8_t> panelRgb888(const Panel& panel);

// The same at `scale` times the panel's size (from 1), each panel pixel a
// scale x scale block of its colour (nearest neighbour): 220 * scale by
// 176 * scale pixels, row 0 first.
std::vector<uint8_t> panelRgb888(const Panel& panel, int scale);

// An RGB888 PNG of `width` x `height` pixels (libpng). Empty on failure.
std::vector<uint8_t> encodePng(const uint8_t* rgb, int width, int height);

// One line per bus write: "C xxxx" for a register select, "D xxxx" for a
// data word, four lowercase hex digits.
std::string busTrace(const std::vector<uint32_t>& writes);

}  // namespace sim
