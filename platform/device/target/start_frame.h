// The frame the demo starts counting from.
#pragma once

#include <stdint.h>

namespace target {

inline int32_t startFrame() { return 0; }

}  // namespace target
