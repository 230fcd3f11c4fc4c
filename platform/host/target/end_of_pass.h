// The end of each pass of the engine loop: on the desktop, the runner's turn.
#pragma once

namespace host {
void endOfPass();
}

namespace target {

// Called after every pass; returns when the runner starts the next one.
inline void endOfPass() { host::endOfPass(); }

}  // namespace target
