#include "sim/semihosting_console.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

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
        uint8_t buf[4096];
        ssize_t n;
        do
            n = read(STDIN_FILENO, buf, std::min(sizeof buf, INPUT_KEPT - input_.size()));
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            inputEnded_ = true;
        else
            input_.insert(input_.end(), buf, buf + n);
    }
    if (offset >= input_.size())
        return 0;
    const size_t n = std::min<size_t>(size, input_.size() - offset);
    memcpy(out, input_.data() + offset, n);
    return n;
}

}  // namespace sim
