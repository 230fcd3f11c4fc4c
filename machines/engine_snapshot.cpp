#include "machines/engine_snapshot.h"

#include <set>

#include "app/main_state.h"
#include "engine/button.h"
#include "engine/game.h"
#include "engine/runtime.h"
#include "engine/screen.h"
#include "panel/state_stream.h"
#include "platform/host/host_platform.h"

namespace {

// What a state pointer of the engine points to.
enum Ref : uint8_t { NONE = 0, MENU = 1, DEMO = 2, OTHER = 3 };

// This order is the stream's order: entry i goes with Parsed::buttons[i], so moving an entry would
// give saved readings to other buttons.
Button* const BUTTONS[8] = {&Button::A,  &Button::B,    &Button::Flash, &Button::Reset,
                            &Button::Up, &Button::Down, &Button::Left,  &Button::Right};

// The heap's offset of a pointer into it, or -1 for null.
int64_t heapOffset(const void* p) {
    // Null can't be 0, because offset 0 is a real place: the demo's own state lies there.
    return p ? static_cast<const uint8_t*>(p) - runtime::heapArena() : -1;
}

// The cursors are kept as raw fixed-point values, so their fractions survive. parseScreen reads
// the same six values in the same order.
void saveScreen(StateWriter& w, const Direct& d) {
    for (int32_t v : {d.cursorX.raw(), d.cursorY.raw(), d.textColor, d.marginLeft, d.lineSpacing, d.charSpacing})
        w.put(v);
}

void parseScreen(StateReader& r, EngineSnapshot::Screen& s) {
    for (int32_t* v : {&s.cursorX, &s.cursorY, &s.textColor, &s.marginLeft, &s.lineSpacing, &s.charSpacing})
        r.get(*v);
}

void applyScreen(const EngineSnapshot::Screen& s, Direct& d) {
    d.cursorX = SFixed::fromRaw(s.cursorX);
    d.cursorY = SFixed::fromRaw(s.cursorY);
    d.textColor = s.textColor;
    d.marginLeft = s.marginLeft;
    d.lineSpacing = s.lineSpacing;
    d.charSpacing = s.charSpacing;
}

uint64_t roundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// save writes OTHER (3) for a state that is neither the menu nor the demo; it is refused here, so
// such a snapshot can be written but not loaded. The value is returned even then, and the failure
// shows only in the reader.
uint8_t parseRef(StateReader& r) {
    const uint8_t v = r.get<uint8_t>();
    if (v > DEMO)
        r.fail("an engine state the demo does not have");
    return v;
}

// The menu's message is one of the engine's texts; a restored one points to
// a kept copy of the same text.
const char* internedText(const std::string& s) {
    // Nothing is erased from the set, and its nodes stay put as others are added, so a returned
    // pointer holds until the program exits.
    static std::set<std::string> texts;
    return texts.insert(s).first->c_str();
}

}  // namespace

void EngineSnapshot::save(StateWriter& w, const Game* game, const State* demo) {
    const Main* main = static_cast<const Main*>(demo);
    for (const Button* b : BUTTONS)
        w.put(b->state_);
    w.flag(Game::menuRequested_);
    w.put(Game::passes_);
    w.put(host::startFrame);
    for (uint32_t p : host::pinLevels)
        w.put(p);
    w.put(host::clockReading());
    saveScreen(w, Main::screen);
    w.flag(game && main);
    if (!game || !main)
        return;
    const MenuState& menu = game->menu_;
    auto ref = [&](const State* s) -> uint8_t {
        return !s ? NONE : s == &menu ? MENU : s == main ? DEMO : OTHER;
    };
    w.put(ref(game->current_));
    w.put(ref(game->next_));
    saveScreen(w, menu.screen_);
    w.put(ref(menu.resumed_));
    w.put(ref(menu.resume_));
    w.put<int32_t>(menu.selected_);
    w.put<int32_t>(menu.volume_);
    const std::string message = menu.message_ ? menu.message_ : "";
    // The flag tells a null message from an empty one, as both are written with size 0.
    w.flag(menu.message_ != nullptr);
    w.put<uint32_t>(static_cast<uint32_t>(message.size()));
    w.bytes(message.data(), message.size());
    w.put(menu.shownSecond_);
    w.put(menu.passes_);
    w.put(main->frame);
    w.put(main->scene);
    w.put(main->lastTime);
    w.put(heapOffset(main->lineBuffer));
    w.put<int32_t>(main->lineBuffer ? main->lineBuffer->length() : 0);
    w.put<uint32_t>(static_cast<uint32_t>(heapOffset(main)));
    w.put<uint32_t>(static_cast<uint32_t>(runtime::heapInUse()));
    // These bytes include the demo's object and the line buffer's header as they lie in memory;
    // apply skips the first and builds the second anew.
    w.bytes(runtime::heapArena(), runtime::heapInUse());
}

void EngineSnapshot::parse(StateReader& r, Parsed& p) {
    for (uint8_t& b : p.buttons) {
        r.get(b);
        if (b > 1)
            r.fail("a button reading neither up nor down");
    }
    p.menuRequested = r.flag();
    r.get(p.passes);
    r.get(p.startFrame);
    for (uint32_t& v : p.pins)
        r.get(v);
    r.get(p.clockMs);
    parseScreen(r, p.demoScreen);
    // The uptime in ms: no later than a clock that counts from power-on
    // reaches in decades (and far from where its nanoseconds would wrap).
    if (p.clockMs < 0 || p.clockMs > (int64_t{1} << 40))
        r.fail("a clock reading no run reaches");
    p.started = r.flag();
    if (!p.started)
        return;
    p.current = parseRef(r);
    p.next = parseRef(r);
    parseScreen(r, p.menuScreen);
    p.resumed = parseRef(r);
    p.resume = parseRef(r);
    r.get(p.selected);
    r.get(p.volume);
    if (p.selected < 0 || p.selected >= MenuState::ITEM_COUNT || p.volume < 0 || p.volume > MenuState::VOLUME_STEPS)
        r.fail("a menu item or volume the menu does not have");
    p.hasMessage = r.flag();
    const uint32_t messageSize = r.get<uint32_t>();
    if (messageSize > 64) {
        r.fail("a menu message too long");
        return;
    }
    p.message.resize(messageSize);
    r.bytes(p.message.data(), messageSize);
    r.get(p.shownSecond);
    r.get(p.menuPasses);
    r.get(p.frame);
    r.get(p.scene);
    r.get(p.lastTime);
    r.get(p.lineBuffer);
    r.get(p.lineBufferLength);
    r.get(p.mainOffset);
    const uint32_t inUse = r.get<uint32_t>();
    if (inUse > runtime::HEAP_BYTES) {
        r.fail("more heap in use than there is");
        return;
    }
    p.heap.resize(inUse);
    r.bytes(p.heap.data(), inUse);
    // The heap as the program lays it out: the demo's state first, then (once
    // its init has run) its line buffer of one row, nothing else.
    const uint64_t mainBytes = roundUp8(sizeof(Main));
    const uint64_t lineBytes = roundUp8(sizeof(IntArray) + sizeof(int32_t) * LCDWIDTH);
    if (p.mainOffset != 0 || mainBytes > inUse)
        r.fail("the demo's state is not where the program puts it");
    else if (p.lineBuffer == -1 ? inUse != mainBytes
                                : p.lineBuffer != static_cast<int64_t>(mainBytes) || p.lineBufferLength != LCDWIDTH ||
                                      inUse != mainBytes + lineBytes)
        r.fail("a line buffer that is not the program's one row");
    // The engine's loop as a pass leaves it: before the first pass only the
    // demo is due (and has made nothing yet); after it the state running is
    // the demo or the menu, none due next; the menu is open over the demo
    // and resumes nothing else. A Continue still pending may outlive the
    // menu: a second Reset closes it before Continue takes effect, and the
    // menu's next opening drops it.
    const bool beforeFirstPass = p.current == NONE && p.next == DEMO && p.lineBuffer == -1;
    const bool running = p.current != NONE && p.next == p.current && p.lineBuffer != -1;
    if (!beforeFirstPass && !running)
        r.fail("an engine loop with no state to run");
    else if (p.resumed == MENU || p.resume == MENU || (p.current == MENU && p.resumed != DEMO) ||
             (p.resume != NONE && p.resume != p.resumed))
        r.fail("a menu with nothing to resume");
    // Times read from the clock before the state was saved.
    if (p.lastTime < 0 || p.lastTime > p.clockMs || p.shownSecond < -1 || p.shownSecond > p.clockMs / 1000)
        r.fail("a time later than the clock");
    if (p.hasMessage) {
        for (char c : p.message)
            if (c < ' ' || c > '~')
                r.fail("a menu message the font cannot show");
    } else if (!p.message.empty()) {
        r.fail("a menu message that is not there");
    }
}

void EngineSnapshot::apply(const Parsed& p, Game& game, State& demo) {
    Main& main = static_cast<Main&>(demo);
    for (int i = 0; i < 8; ++i)
        BUTTONS[i]->state_ = p.buttons[i];
    Game::menuRequested_ = p.menuRequested;
    Game::passes_ = p.passes;
    host::startFrame = p.startFrame;
    for (int i = 0; i < 3; ++i)
        host::pinLevels[i] = p.pins[i];
    host::setClockReading(p.clockMs);
    applyScreen(p.demoScreen, Main::screen);
    if (!p.started)
        return;
    MenuState& menu = game.menu_;
    auto state = [&](uint8_t ref) -> State* {
        return ref == MENU ? static_cast<State*>(&menu) : ref == DEMO ? static_cast<State*>(&main) : nullptr;
    };
    game.current_ = state(p.current);
    game.next_ = state(p.next);
    applyScreen(p.menuScreen, menu.screen_);
    menu.resumed_ = state(p.resumed);
    menu.resume_ = state(p.resume);
    menu.selected_ = p.selected;
    menu.volume_ = p.volume;
    menu.message_ = p.hasMessage ? internedText(p.message) : nullptr;
    menu.shownSecond_ = p.shownSecond;
    menu.passes_ = p.menuPasses;
    // The heap's bytes, but for the demo's own object (whose hidden table
    // pointer is this process's): its fields are set one by one.
    uint8_t* heap = runtime::heapArena();
    runtime::setHeapInUse(p.heap.size());
    for (size_t i = sizeof(Main); i < p.heap.size(); ++i)
        heap[i] = p.heap[i];
    main.frame = p.frame;
    main.scene = p.scene;
    main.lastTime = p.lastTime;
    main.lineBuffer = nullptr;
    if (p.lineBuffer >= 0) {
        uint8_t* at = heap + p.lineBuffer;
        main.lineBuffer = new (at) IntArray(p.lineBufferLength, reinterpret_cast<int32_t*>(at + sizeof(IntArray)));
    }
}
