#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

OutputFile::OutputFile(const std::string& path, std::string& error) : path_(path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "cannot write '" + path + "': it is a directory";
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string templ = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    fd_ = mkstemp(buf.data());
    if (fd_ < 0) {
        error = "cannot write '" + path + "': " + strerror(errno);
        return;
    }
    fchmod(fd_, 0644);
    temp_ = buf.data();
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        if (stream_)
            fclose(stream_);
        else
            close(fd_);
        unlink(temp_.c_str());
    }
}

FILE* OutputFile::stream() {
    if (!stream_ && fd_ >= 0)
        stream_ = fdopen(fd_, "wb");
    return stream_;
}

bool OutputFile::commit(const void* data, size_t size, std::string& error) {
    if (stream_ && fflush(stream_) != 0) {
        error = "cannot write '" + path_ + "': " + strerror(errno);
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    while (left > 0) {
        const ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "cannot write '" + path_ + "': " + strerror(errno);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    const int closed = stream_ ? fclose(stream_) : close(fd_);
    stream_ = nullptr;
    if (closed != 0) {
        fd_ = -1;
        unlink(temp_.c_str());
        error = "cannot write '" + path_ + "': " + strerror(errno);
        return false;
    }
    fd_ = -1;
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
        error = "cannot write '" + path_ + "': " + strerror(errno);
        unlink(temp_.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
