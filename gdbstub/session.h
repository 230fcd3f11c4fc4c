// One GDB client's conversation with a Target: the bytes the client sends
// go in, the replies come out, and the session says what the client wants
// the target to do. Running the target is left to the owner, which reports
// back with stopped() when it halts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "gdbstub/packet.h"
#include "gdbstub/target.h"

namespace gdbstub {

class Session {
public:
    // ReverseStep and ReverseContinue: the same, backwards in time (bs, bc).
    enum class Run { Halted, Continue, Step, ReverseStep, ReverseContinue };

    explicit Session(Target& target);

    // Bytes from the client; replies are queued for takeOutput().
    void receive(const uint8_t* data, size_t size);
    std::string takeOutput();

    // What the client asked for. While it is anything but Halted the owner
    // runs the target and calls stopped() when it halts.
    Run run() const { return run_; }
    // Ctrl-C arrived while the target ran: the owner stops it and reports
    // stopped() with SIG_INT.
    bool interruptRequested() const { return interrupt_; }
    void stopped(const StopReason& why);
    // The program ended (the run's last pass): "W" with its exit status; the
    // session is over.
    void exited(int status);

    // The client detached (D) or killed the target (k): the session is over.
    bool detached() const { return detached_; }
    bool killed() const { return killed_; }
    bool over() const { return detached_ || killed_; }

private:
    void handle(const std::string& packet);
    std::string reply(const std::string& packet);
    void send(const std::string& payload);

    std::string readRegisters();
    std::string writeRegisters(const std::string& hex);
    std::string readMemory(const std::string& args);
    std::string writeMemory(const std::string& args, bool binary);
    std::string point(const std::string& packet, bool insert);
    std::string resume(const std::string& packet);
    std::string vCont(const std::string& packet);
    std::string reverse(const std::string& packet);
    std::string flash(const std::string& packet);
    std::string query(const std::string& packet);
    std::string monitor(const std::string& hex);
    std::string stopReply() const;

    Target& target_;
    PacketReader reader_;
    std::string output_;
    std::string lastReply_;  // framed, for a '-'
    bool resent_ = false;    // lastReply_ went out again already
    bool noAck_ = false;
    Run run_ = Run::Halted;
    bool interrupt_ = false;
    bool detached_ = false;
    bool killed_ = false;
    StopReason last_;
};

// The target description sent for qXfer:features:read:target.xml.
const std::string& targetXml();

}  // namespace gdbstub
