// The end of each pass of the engine loop: in the browser, the page's turn.
#pragma once

class Game;

namespace web {
void endOfPass();
}

namespace target {

// Called after every pass: the engine's stack is set aside and the browser
// runs until the page asks for the next pass, then this returns.
inline void endOfPass() { web::endOfPass(); }

// Called once the loop is set up, before its first pass: nothing to do here.
inline void loopStarts(Game&) {}

}  // namespace target
