/*
 * Opens a path read-only, turns a directory away and appends what read() gives, up to 64 KiB at a
 * time, until end of file or the caller's limit.
 */
#include "sim/input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

bool readInputFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "it is a directory" : strerror(errno);
        close(fd);
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        // Counted while reading, since a FIFO or device has no size to ask for beforehand. Exactly
        // maxBytes still passes; on failure `out` keeps the pieces read so far.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            why = "longer than " + std::to_string(maxBytes) + " bytes";
            close(fd);
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
    close(fd);
    return true;
}

}  // namespace sim
