// --gdb [HOST:]PORT: a GDB remote serial protocol server on a TCP port, one
// client at a time. While a client is connected (and before the first one
// comes) the passes go through serve(), which answers the client and runs
// the machine as it asks, a slice of emulated time at a time, so that the
// caller can keep a window alive in between.
//
// The server never waits on its client: the socket is non-blocking, replies
// the client has not taken yet wait in a queue, and a client that leaves
// more than MAX_UNSENT bytes of them unread is disconnected (the run goes on
// as after a detach). A stop signal ends serve() within a poll's wait.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "gdbstub/session.h"
#include "machines/debuggable.h"

namespace sim {

class GdbServer {
public:
    // The most reply bytes a client may leave unread.
    static constexpr size_t MAX_UNSENT = 1 << 20;

    GdbServer() = default;
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Listens on `where` ("PORT", ":PORT" or "HOST:PORT"; 127.0.0.1 unless a
    // host is given; port 0 picks a free one). False with one error line.
    bool listen(const std::string& where, std::string& error);
    // "127.0.0.1:3333": where it listens.
    const std::string& address() const { return address_; }

    // The machine as the client sees it, which the front end made for it
    // (and which the server keeps); null when the machine cannot be debugged.
    void attach(std::unique_ptr<machines::Debuggable> target) { target_ = std::move(target); }
    machines::Debuggable* target() { return target_.get(); }

    // True while the passes must go through serve(): a client is connected,
    // or none has come yet (the run waits for the first, halted).
    bool inControl() const { return client_ >= 0 || !hadClient_; }
    // No client has come yet: the run waits, halted, for the first.
    bool waitingForClient() const { return !hadClient_; }
    // No client, or the client has the target halted.
    bool targetHalted() const { return !session_ || session_->run() == gdbstub::Session::Run::Halted; }

    enum class Event {
        None,       // nothing ended; call again
        PassEnded,  // the pass under way ended: `result` says how
        Kill,       // the client killed the target: the run ends now
    };
    struct Outcome {
        Event event = Event::None;
        machines::PassResult result;
    };
    // Answers the client and runs the machine for about `budgetNs` of host
    // time at most: returns sooner when a pass ends or the client kills the
    // target, and waits for the client while the target is halted.
    Outcome serve(machines::Debuggable& machine, int64_t budgetNs);

    // Between passes with no client: takes one that is waiting to connect
    // (the target then halts for it). Cheap when nobody is there.
    void acceptWaiting();

    // The run is over: a connected client hears that the program exited.
    void runEnded(int status);

private:
    bool accept(int timeoutMs);
    void drop(machines::Debuggable* machine);
    // Queues the session's output and sends what the socket takes now.
    // False, with one line printed, when the client has gone or leaves more
    // than MAX_UNSENT bytes unread: the caller drops it.
    bool flush();
    // Feeds the client's bytes to the session a few at a time, the output
    // queued after each piece, so that the queue stays near its bound. False
    // as flush().
    bool receive(const uint8_t* data, size_t size);

    std::unique_ptr<machines::Debuggable> target_;  // first made, last gone: the session refers to it
    int listen_ = -1;
    int client_ = -1;
    bool hadClient_ = false;
    bool running_ = false;  // the client's continue or step is under way
    std::unique_ptr<gdbstub::Session> session_;
    std::string unsent_;  // replies the client has not taken yet
    std::string address_;
};

}  // namespace sim
