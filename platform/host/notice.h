// A notice the desktop window shows in the panel's place while the machine
// has drawn nothing yet (waiting for a debugger, say): lines of text in the
// engine's font on black.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace host {

// A picture the panel's size (220 x 176 RGB565, row 0 first) with `lines`
// centred one under the other in the engine's font, each glyph pixel drawn
// as a zoom x zoom block of `colour`; what does not fit is cut off.
std::vector<uint16_t> noticePicture(const std::vector<std::string>& lines, int zoom, uint16_t colour);

}  // namespace host
