// A game state: the engine calls these from its loop, all empty by default.
#pragma once

class State {
public:
    virtual ~State() {}
    virtual void preinit() {}
    virtual void init() {}
    virtual void update() {}
    virtual void shutdown() {}
};
