// One file a run writes. A regular file (new, existing, or reached through
// symbolic links) is written under a temporary name in its directory and
// renamed into place when complete, so it appears whole or not at all; an
// existing one keeps its permissions, a new one gets the umask's, and a link
// is followed so that its target is replaced, not the link. A character
// device, a FIFO or "-" (standard output) is written directly and never
// replaced.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sim {

// What a path names on disk, for telling two names of one file apart: the
// device and inode of what exists, else the absolute path of the new file.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    bool characterDevice = false;  // writing to it twice replaces nothing

    bool operator==(const FileIdentity& o) const {
        return exists == o.exists && (exists ? device == o.device && inode == o.inode : path == o.path);
    }
};

// The identity of an input file (symbolic links followed); false if it
// cannot be looked at.
bool identityOf(const std::string& path, FileIdentity& out);

// The identity of the file an output `path` would write ("-": standard
// output), found without opening or creating anything; false with the reason
// in `why` when it cannot be told.
bool outputIdentity(const std::string& path, FileIdentity& out, std::string& why);

class OutputFile {
public:
    // Opens the output now, so that an unwritable path is found before any
    // work is done (a FIFO waits here for its reader). On failure `error`
    // holds one line and ok() is false.
    OutputFile(const std::string& path, std::string& error);
    ~OutputFile();  // removes the temporary file if it was never installed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool ok() const { return stream_ != nullptr; }
    const std::string& path() const { return path_; }
    const FileIdentity& identity() const { return identity_; }

    // Written in place (a device, a FIFO, standard output) rather than by
    // temporary name and rename.
    bool direct() const { return temp_.empty(); }
    // A character device: writing to it twice replaces nothing.
    bool characterDevice() const { return characterDevice_; }

    // The file as a stream, for output written as the run goes.
    FILE* stream() { return stream_; }

    // Appends bytes; false with one error line.
    bool write(const void* data, size_t size, std::string& error);
    bool write(const std::vector<uint8_t>& bytes, std::string& error) { return write(bytes.data(), bytes.size(), error); }

    // Ends the writing: everything flushed (and for a temporary, on disk). The
    // temporary stays under its own name until install().
    bool close(std::string& error);

    // Renames the completed temporary over the target (nothing to do for a
    // direct output).
    bool install(std::string& error);

    // write(), close() and install() in one, for a file written on its own.
    bool commit(const void* data, size_t size, std::string& error);
    bool commit(const std::vector<uint8_t>& bytes, std::string& error) { return commit(bytes.data(), bytes.size(), error); }

    // For a child program that writes the file itself: the temporary's name,
    // or empty for a direct output, whose descriptor is fd().
    const std::string& temporary() const { return temp_; }
    int fd() const { return stream_ ? fileno(stream_) : -1; }

private:
    bool fail(std::string& error, const std::string& why);

    std::string path_;
    std::string target_;  // path_ with its symbolic links followed
    std::string temp_;
    FileIdentity identity_;
    FILE* stream_ = nullptr;
    bool ownStream_ = true;  // false for standard output, which stays open
    bool characterDevice_ = false;
    bool closed_ = false;
};

}  // namespace sim
