#include "sim/semihosting_console.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "sim/stop_signal.h"

namespace sim {

SemihostingConsole::SemihostingConsole(std::string commandLine)
    : startTime_(static_cast<uint32_t>(time(nullptr))), commandLine_(std::move(commandLine)) {}

void SemihostingConsole::output(int stream, const uint8_t* data, size_t size) {
    FILE* f = stream == 2 ? stderr : out_;
    if (!size || writeError_)
        return;
    errno = 0;
    // Standard output as it comes, so that a reader sees each line when the
    // firmware prints it.
    if (fwrite(data, 1, size, f) != size || (f == stdout && fflush(f) == EOF))
        writeError_ = errno ? errno : EIO;
}

size_t SemihostingConsole::input(uint64_t offset, uint8_t* out, size_t size) {
    // One read of the process's standard input when the firmware has read
    // all kept so far: what a terminal has of a line, or a pipe's next bytes.
    if (offset >= input_.size() && !inputEnded_ && input_.size() < INPUT_KEPT) {
        // Waited for in steps, so that a stop signal ends the run even while
        // the firmware waits for a line that never comes.
        uint8_t buf[4096];
        for (;;) {
            if (stopSignal()) {
                inputEnded_ = true;
                break;
            }
            struct pollfd p = {STDIN_FILENO, POLLIN, 0};
            const int ready = poll(&p, 1, 100);
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
            const ssize_t n =
                ready < 0 ? -1 : read(STDIN_FILENO, buf, std::min(sizeof buf, INPUT_KEPT - input_.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                inputEnded_ = true;
            else
                input_.insert(input_.end(), buf, buf + n);
            break;
        }
    }
    if (offset >= input_.size())
        return 0;
    const size_t n = std::min<size_t>(size, input_.size() - offset);
    memcpy(out, input_.data() + offset, n);
    return n;
}

}  // namespace sim
