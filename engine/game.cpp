#include "engine/game.h"

#include <target/end_of_pass.h>

volatile bool Game::menuRequested_ = false;
uint32_t Game::passes_ = 0;

Game::Game(const uint8_t* font, State* first) : menu_(font) {
    setState(first);
    target::loopStarts(*this);
    for (;;) {
        pass();
        target::endOfPass();
    }
}

void Game::pass() {
    if (menuRequested_) {
        menuRequested_ = false;
        // Switching by setting both current and next calls no preinit, init
        // or shutdown: the saved state resumes as it was.
        if (current_ == &menu_) {
            // A second press closes the menu, as "Continue" does.
            current_ = next_ = menu_.resumed();
        } else if (current_) {
            menu_.open(current_);
            current_ = next_ = &menu_;
        }
    }
    if (current_ == &menu_) {
        if (State* back = menu_.takeResume())
            current_ = next_ = back;
        else
            menu_.setPassCount(passes_);
    }
    if (next_ != current_) {
        next_->preinit();
        if (current_)
            current_->shutdown();
        current_ = next_;
        current_->init();
    }
    current_->update();
    ++passes_;
}

void Game::resetStatics() {
    menuRequested_ = false;
    passes_ = 0;
}
