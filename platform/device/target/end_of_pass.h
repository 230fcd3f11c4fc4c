// The end of each pass of the engine loop: on the device nothing runs between
// passes.
#pragma once

class Game;

namespace target {

inline void endOfPass() {}

// Called once the loop is set up, before its first pass.
inline void loopStarts(Game&) {}

}  // namespace target
