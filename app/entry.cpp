#include "app/entry.h"
#include "app/main_state.h"
#include "engine/button.h"
#include "engine/game.h"
#include "engine/runtime.h"
#include "engine/tic80_font.h"

#include <target/start_frame.h>

// The program's entry. The device's start-up calls it as main(); the desktop
// simulator, whose own main() is its command line, names it demoMain.
#ifndef DEMO_ENTRY
#define DEMO_ENTRY main
#endif

// What a power-on does to the engine's and the demo's statics, for a target
// that runs the program again without reloading it.
void powerOnStatics() {
    Button::resetAll();
    Game::resetStatics();
    runtime::resetHeap();
    Main::screen = Direct(TIC80::font());
}

int DEMO_ENTRY() {
    Main* first = runtime::make<Main>();
    if (first)
        first->frame = target::startFrame();
    Game game(TIC80::font(), first);
    return 0;
}
