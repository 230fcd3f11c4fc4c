// The frame the demo starts counting from: the start-frame cell in RAM
// (start_frame_cell.h), 0 unless someone wrote it before the start.
#pragma once

#include <stdint.h>

#include "contracts/start_frame_cell.h"

extern "C" volatile startframe::Cell globe_start_frame;

namespace target {

inline int32_t startFrame() { return globe_start_frame.frame; }

}  // namespace target
