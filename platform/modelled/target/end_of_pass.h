// The end of each pass of the engine loop on the modelled targets: the front
// end's turn (the desktop's runner, or the browser, which runs until the page
// asks for the next pass).
#pragma once

class Game;

namespace modelled {
void endOfPass();
void loopStarts(Game& game);
}

namespace target {

// Called after every pass; returns when the front end starts the next one.
inline void endOfPass() { modelled::endOfPass(); }

// Called once the loop is set up, before its first pass: the desktop's
// runner may put a saved state in place here (the page does nothing).
inline void loopStarts(Game& game) { modelled::loopStarts(game); }

}  // namespace target
