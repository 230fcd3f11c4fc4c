#include "sim/stop_signal.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace sim {
namespace {

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void onStop(int sig) {
    int none = 0;
    // Only a 0 is replaced: SIGINT followed by SIGTERM stays SIGINT.
    received.compare_exchange_strong(none, sig);
}

}  // namespace

void catchStopSignals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // A signal ignored by whoever started the runner (nohup, a shell's
    // background job) stays ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit (ulimit -f) then fails with EFBIG,
    // which the outputs meet as they meet a full disk: one line, the
    // temporaries removed, instead of the process killed in mid-write.
    signal(SIGXFSZ, SIG_IGN);
}

int stopSignal() { return received.load(std::memory_order_relaxed); }

const std::atomic<int>& stopRequest() { return received; }

const char* signalName(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

void endBySignal(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // A blocked signal would stay pending after raise(), and the process would then leave through
    // _exit() instead.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace sim
