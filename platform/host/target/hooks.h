// Points where the desktop runner takes control of the engine's loop.
#pragma once

#include <stdint.h>

namespace host {
void endOfPass();
extern int32_t startFrame;
}

// Marks the per-pixel loops; the desktop has no faster memory to put them in.
#define TARGET_HOT_CODE

namespace target {

// Called after every pass of the engine loop: the runner's turn.
inline void endOfPass() { host::endOfPass(); }

// The frame the demo starts counting from (a debugging aid of the runner).
inline int32_t startFrame() { return host::startFrame; }

}  // namespace target
