// An output file that appears whole or not at all: it is written under a
// temporary name beside the target and renamed when complete.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace sim {

class OutputFile {
public:
    // Reserves the temporary file now, so an unwritable path is found before
    // any work is done. On failure `error` holds one line and ok() is false.
    OutputFile(const std::string& path, std::string& error);
    ~OutputFile();  // removes the temporary file if it was never committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // The temporary file as a stream, for output written as the run goes
    // (the serial port); commit() flushes it before renaming.
    FILE* stream();

    // Writes the bytes and renames the file into place.
    bool commit(const void* data, size_t size, std::string& error);
    bool commit(const std::vector<uint8_t>& bytes, std::string& error) { return commit(bytes.data(), bytes.size(), error); }

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    FILE* stream_ = nullptr;
};

}  // namespace sim
