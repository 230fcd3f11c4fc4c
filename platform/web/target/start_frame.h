// The frame the demo starts counting from, which the page sets (start-frame
// in its address).
#pragma once

#include <stdint.h>

namespace web {
extern int32_t startFrame;
}

namespace target {

inline int32_t startFrame() { return web::startFrame; }

}  // namespace target
