// The native build's program state between two passes, for its saved
// states: the buttons' kept readings, the engine's statics and its loop
// (the state machine and the pause menu), the demo's state and its screen's
// text settings, the heap, the start frame, the pin levels and the clock.
//
// Pointers are kept as what they point to (the menu, the demo's state, a
// place in the heap), so a state saved by one process loads in another.
// A snapshot is read and checked whole first (parse), and put in place
// later (apply), at the start of the loop of a freshly started program.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class Game;
class State;
class StateReader;
class StateWriter;

class EngineSnapshot {
public:
    // The text settings of a Direct screen.
    struct Screen {
        int32_t cursorX = 0, cursorY = 0, textColor = 0, marginLeft = 0, lineSpacing = 0, charSpacing = 0;
    };
    struct Parsed {
        uint8_t buttons[8] = {};
        bool menuRequested = false;
        uint32_t passes = 0;
        int32_t startFrame = 0;
        uint32_t pins[3] = {};
        int64_t clockMs = 0;
        Screen demoScreen;
        bool started = false;  // the loop had begun: all below is there
        uint8_t current = 0, next = 0;  // Ref values
        Screen menuScreen;
        uint8_t resumed = 0, resume = 0;
        int32_t selected = 0, volume = 0;
        bool hasMessage = false;
        std::string message;
        int64_t shownSecond = 0;
        uint32_t menuPasses = 0;
        int32_t frame = 0, scene = 0;
        int64_t lastTime = 0;
        int64_t lineBuffer = -1;  // its offset in the heap, or -1 for none
        int32_t lineBufferLength = 0;
        uint32_t mainOffset = 0;
        std::vector<uint8_t> heap;  // the part in use
    };

    // The program as it stands between passes; `game` and `demo` (the
    // demo's state, the loop's first) are null before the loop has started.
    static void save(StateWriter& w, const Game* game, const State* demo);
    static void parse(StateReader& r, Parsed& out);
    // Into the program that has just started its loop (`game` made, `demo`
    // its first state, nothing run).
    static void apply(const Parsed& p, Game& game, State& demo);
};
