// The end of each pass of the engine loop: on the desktop, the runner's turn.
#pragma once

class Game;

namespace host {
void endOfPass();
void loopStarts(Game& game);
}

namespace target {

// Called after every pass; returns when the runner starts the next one.
inline void endOfPass() { host::endOfPass(); }

// Called once the loop is set up, before its first pass: the runner may
// put a saved state in place here.
inline void loopStarts(Game& game) { host::loopStarts(game); }

}  // namespace target
