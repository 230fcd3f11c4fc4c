// The frame the demo starts counting from, which the runner sets (--start-frame).
#pragma once

#include <stdint.h>

namespace host {
extern int32_t startFrame;
}

namespace target {

inline int32_t startFrame() { return host::startFrame; }

}  // namespace target
