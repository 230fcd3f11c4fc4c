// The end of each pass of the engine loop: on the device nothing runs between
// passes.
#pragma once

namespace target {

inline void endOfPass() {}

}  // namespace target
