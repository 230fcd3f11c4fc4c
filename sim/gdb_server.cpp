#include "sim/gdb_server.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "frontend/error_line.h"
#include "sim/stop_signal.h"

namespace sim {
namespace {

// A slice of emulated time between looks at the socket: short enough for
// Ctrl-C to answer at once, long enough to cost nothing.
constexpr uint64_t SLICE_CYCLES = 48000 * 4;

// The client's bytes go to the session this many at a time: a piece makes
// at most a few replies (an 'm' packet of 11 bytes asks for 16 KB), so the
// queue passes its bound by little before the bound is checked.
constexpr size_t RECEIVE_PIECE = 64;

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

GdbServer::~GdbServer() {
    if (client_ >= 0)
        close(client_);
    if (listen_ >= 0)
        close(listen_);
}

bool GdbServer::listen(const std::string& where, std::string& error) {
    std::string host = "127.0.0.1", port = where;
    const size_t colon = where.rfind(':');
    if (colon != std::string::npos) {
        port = where.substr(colon + 1);
        if (colon > 0)
            host = where.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    bool digits = !port.empty() && port.size() <= 5;
    for (const char c : port)
        digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoul(port) > 65535) {
        error = "--gdb: '" + where + "' is not [HOST:]PORT with a port from 0 to 65535";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = "--gdb: cannot resolve '" + host + "': " + gai_strerror(rc);
        return false;
    }
    std::string why = "no address";
    for (addrinfo* a = found; a && listen_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
            why = strerror(errno);
            close(fd);
            continue;
        }
        listen_ = fd;
    }
    freeaddrinfo(found);
    if (listen_ < 0) {
        error = "--gdb: cannot listen on " + host + ":" + port + ": " + why;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &len);
    char name[NI_MAXHOST], service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, name, sizeof name, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0)
        address_ = (bound.ss_family == AF_INET6 ? "[" + std::string(name) + "]" : std::string(name)) + ":" + service;
    return true;
}

bool GdbServer::accept(int timeoutMs) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return false;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return false;
    if (client_ >= 0) {
        close(fd);  // one client at a time
        return false;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    hadClient_ = true;
    running_ = false;
    unsent_.clear();
    return true;
}

void GdbServer::acceptWaiting() {
    if (client_ < 0 && accept(0))
        frontend::printLine("GDB connected on " + address_ + "; the firmware is halted");
}

// The client has gone (detached, disconnected or broke the protocol): the
// run goes on without it.
void GdbServer::drop(machines::Debuggable* machine) {
    if (client_ >= 0) {
        close(client_);
        client_ = -1;
    }
    if (machine)
        machine->release();
    session_.reset();
    unsent_.clear();
    running_ = false;
}

bool GdbServer::flush() {
    if (!session_ || client_ < 0)
        return false;
    unsent_ += session_->takeOutput();
    size_t done = 0;
    while (done < unsent_.size()) {
        const ssize_t n = send(client_, unsent_.data() + done, unsent_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;  // the rest waits for the client to read
        if (n <= 0) {
            if (!session_->over())
                frontend::printLine("GDB disconnected; the run goes on");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    unsent_.erase(0, done);
    if (unsent_.size() > MAX_UNSENT) {
        if (!session_->over())
            frontend::printLine("GDB client left over " + std::to_string(MAX_UNSENT >> 20) +
                      " MB of replies unread; disconnected, the run goes on");
        return false;
    }
    return true;
}

bool GdbServer::receive(const uint8_t* data, size_t size) {
    for (size_t at = 0; at < size && !session_->over(); at += RECEIVE_PIECE) {
        session_->receive(data + at, std::min(RECEIVE_PIECE, size - at));
        if (!flush())
            return false;
    }
    return true;
}

GdbServer::Outcome GdbServer::serve(machines::Debuggable& machine, int64_t budgetNs) {
    const int64_t deadline = nowNs() + budgetNs;
    for (;;) {
        // The caller sees the signal and ends the run.
        if (stopSignal())
            return {};
        const int64_t left = std::max<int64_t>(0, deadline - nowNs());
        if (client_ < 0) {
            if (!accept(static_cast<int>(left / 1000000)))
                return {};
            frontend::printLine("GDB connected on " + address_ + "; the firmware is halted");
        }
        if (!session_)
            session_ = std::make_unique<gdbstub::Session>(machine.target());
        acceptWaiting();  // a second client is turned away

        // While halted, wait for the client up to the time left (a stop
        // signal cuts the wait short); while replies wait, for the socket to
        // take them too.
        const bool halted = session_->run() == gdbstub::Session::Run::Halted;
        pollfd p{client_, static_cast<short>(POLLIN | (unsent_.empty() ? 0 : POLLOUT)), 0};
        const int ready = poll(&p, 1, halted ? static_cast<int>(left / 1000000) : 0);
        bool connected = true;
        if (ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[4096];
            const ssize_t n = recv(client_, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                frontend::printLine("GDB disconnected; the run goes on");
                drop(&machine);
                return {};
            }
            if (n > 0)
                connected = receive(buf, static_cast<size_t>(n));
        }
        if (ready > 0) {
            connected = connected && flush();
            // A kill or a detach counts even when its reply did not get out.
            if (session_->killed()) {
                drop(&machine);
                return {Event::Kill, {}};
            }
            if (session_->detached()) {
                frontend::printLine("GDB detached; the run goes on");
                drop(&machine);
                return {};
            }
            if (!connected) {
                drop(&machine);
                return {};
            }
        }
        if (session_->run() == gdbstub::Session::Run::Halted) {
            running_ = false;
            if (nowNs() >= deadline)
                return {};
            continue;
        }
        if (session_->interruptRequested()) {
            session_->stopped({gdbstub::SIG_INT});
            running_ = false;
            if (!flush()) {
                drop(&machine);
                return {};
            }
            continue;
        }
        using Run = gdbstub::Session::Run;
        const Run run = session_->run();
        const bool step = run == Run::Step || run == Run::ReverseStep;
        const machines::Debuggable::Slice s = run == Run::ReverseStep || run == Run::ReverseContinue
                                                  ? machine.reverseRun(step, !running_, SLICE_CYCLES)
                                                  : machine.debugRun(step, !running_, step ? 0 : SLICE_CYCLES);
        running_ = true;
        if (s.stopped) {
            session_->stopped(s.why);
            running_ = false;
        }
        // The stop reply, and what waited for the socket, go out.
        if ((s.stopped || !unsent_.empty()) && !flush()) {
            drop(&machine);
            return s.passEnded ? Outcome{Event::PassEnded, s.result} : Outcome{};
        }
        if (s.passEnded)
            return {Event::PassEnded, s.result};
        if (nowNs() >= deadline)
            return {};
    }
}

void GdbServer::runEnded(int status) {
    // One try: a client that does not read misses the exit.
    if (session_ && client_ >= 0) {
        session_->exited(status);
        flush();
    }
    drop(nullptr);
}

}  // namespace sim
