// The frame the demo starts counting from, which the front end sets
// (--start-frame, or start-frame in the page's address).
#pragma once

#include <stdint.h>

namespace modelled {
extern int32_t startFrame;
}

namespace target {

inline int32_t startFrame() { return modelled::startFrame; }

}  // namespace target
