/*
 * Turns an output path into a stream that is written once and, for a regular file, swapped into
 * place at the end. The constructor follows links, sorts the target by kind and opens either the
 * target itself or a temporary beside it; write() and close() fill and finish the stream, and
 * install() does the rename. A non-empty temp_ means a temporary still waits to be renamed or
 * removed, so the steps that do either before destruction clear it. The two identity functions
 * look at paths without opening them.
 */
#include "sim/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

// Keeps the trailing slash, so a name can be appended directly: "out/a.bin" gives "out/", and
// "a.bin" gives an empty string, which callers turn into "." for realpath().
std::string dirPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string basePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` with every symbolic link in its last component followed (as open()
// would), so that the target's directory gets the temporary and the target
// is what is replaced. The links in the directories above are left to the
// kernel: rename() follows them too.
bool followLinks(const std::string& path, std::string& out, int& err) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A path that lstat() cannot find also ends the walk with success, since it may be a file
        // yet to be made; callers meet other errors in their own stat().
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = p;
            return true;
        }
        // Some links report size 0, hence PATH_MAX. The extra byte makes truncation visible: a
        // result that fills the buffer means the link grew after lstat().
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
            err = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        const std::string link(buf.data(), static_cast<size_t>(n));
        // A relative link counts from the directory holding it: "out/latest" pointing to
        // "run1.bin" becomes "out/run1.bin".
        p = link[0] == '/' ? link : dirPart(p) + link;
    }
    err = ELOOP;
    return false;
}

// A name for the temporary that fits wherever the target's own name does:
// short, and hidden beside it.
std::string temporaryName(const std::string& dir) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[8] = {};
    // If random bytes are not to be had, the process id and a counter vary the name instead; the
    // constructor's O_EXCL open still settles any clash.
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static unsigned counter = 0;
        const unsigned v = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
        for (size_t i = 0; i < sizeof random; ++i)
            random[i] = static_cast<unsigned char>(v >> (i * 4));
    }
    std::string name = dir + ".globe-demo-";
    for (unsigned char r : random)
        name += letters[r % (sizeof letters - 1)];
    return name;
}

}  // namespace

bool identityOf(const std::string& path, FileIdentity& out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    out.exists = true;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.path.clear();
    return true;
}

// Standard output is identified by its descriptor, so "-" and the name of the file it is
// redirected to compare equal.
bool outputIdentity(const std::string& path, FileIdentity& out, std::string& why) {
    struct stat st;
    if (path == "-") {
        if (fstat(STDOUT_FILENO, &st) != 0) {
            why = "standard output is closed";
            return false;
        }
        out = {true, st.st_dev, st.st_ino, {}, S_ISCHR(st.st_mode)};
        return true;
    }
    std::string target;
    int err = 0;
    if (!followLinks(path, target, err)) {
        why = strerror(err);
        return false;
    }
    if (stat(target.c_str(), &st) == 0) {
        out = {true, st.st_dev, st.st_ino, {}, S_ISCHR(st.st_mode)};
        return true;
    }
    if (errno != ENOENT) {
        why = strerror(errno);
        return false;
    }
    // A file not yet made has no inode, so its resolved directory plus its name stands for it;
    // "a/../x.bin" and "x.bin" then match when a is a plain directory.
    const std::string dir = dirPart(target);
    char* real = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (!real) {
        why = strerror(errno);
        return false;
    }
    out = {false, 0, 0, std::string(real) + "/" + basePart(target), false};
    free(real);
    return true;
}

bool OutputFile::fail(std::string& error, const std::string& why) {
    error = "cannot write '" + path_ + "': " + why;
    return false;
}

OutputFile::OutputFile(const std::string& path, std::string& error) : path_(path) {
    if (path == "-") {
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) != 0) {
            fail(error, "standard output is closed");
            return;
        }
        identity_ = {true, st.st_dev, st.st_ino, {}};
        characterDevice_ = S_ISCHR(st.st_mode);
        stream_ = stdout;
        ownStream_ = false;
        return;
    }
    int err = 0;
    if (!followLinks(path, target_, err)) {
        fail(error, strerror(err));
        return;
    }
    struct stat st;
    const bool exists = stat(target_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        fail(error, strerror(errno));
        return;
    }
    const std::string base = basePart(target_);
    // A path ending in a slash leaves an empty base and is refused here even when nothing exists
    // there yet.
    if ((exists && S_ISDIR(st.st_mode)) || base.empty() || base == "." || base == "..") {
        fail(error, "it is a directory");
        return;
    }

    if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        // Written where it is; a FIFO's open waits for a reader.
        const int fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        struct stat opened;
        // The path may have been replaced between stat() and open(), so the kind is checked again
        // on the descriptor itself, and the identity is taken from there.
        if (fd < 0 || fstat(fd, &opened) != 0 || !(S_ISCHR(opened.st_mode) || S_ISFIFO(opened.st_mode))) {
            fail(error, fd < 0 ? strerror(errno) : "it changed while being opened");
            if (fd >= 0)
                ::close(fd);
            return;
        }
        identity_ = {true, opened.st_dev, opened.st_ino, {}};
        characterDevice_ = S_ISCHR(opened.st_mode);
        stream_ = fdopen(fd, "wb");
        if (!stream_)
            ::close(fd);
        return;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        fail(error, "it is not a regular file, a character device or a FIFO");
        return;
    }
    // The rename needs write permission only on the directory, so without this check a read-only
    // file would be replaced.
    if (exists && access(target_.c_str(), W_OK) != 0) {
        fail(error, strerror(errno));
        return;
    }
    if (exists) {
        identity_ = {true, st.st_dev, st.st_ino, {}};
    } else {
        const std::string dir = dirPart(target_);
        char* real = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
        if (!real) {
            fail(error, strerror(errno));
            return;
        }
        identity_ = {false, 0, 0, std::string(real) + "/" + base};
        free(real);
    }

    // A new file is made with the umask's permissions; an existing one's
    // owner and permissions are carried over to its replacement.
    int fd = -1;
    // O_EXCL refuses a name already taken, and only that error earns another try with a new name.
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
        temp_ = temporaryName(dirPart(target_));
        // A replacement starts readable by its owner alone, until the old file's owner and mode
        // are applied below.
        fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // Clearing temp_ keeps the destructor from unlinking a name this object did not create.
    if (fd < 0) {
        const int e = errno;
        temp_.clear();
        fail(error, strerror(e));
        return;
    }
    if (exists) {
        if (st.st_uid != geteuid() || st.st_gid != getegid())
            (void)fchown(fd, st.st_uid, st.st_gid);  // only root may; others keep the file as theirs
        // The mask carries over the permission and sticky bits but drops set-user-ID and
        // set-group-ID.
        fchmod(fd, st.st_mode & 01777);
    }
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        // The message is built first because close() and unlink() may change errno.
        fail(error, strerror(errno));
        ::close(fd);
        unlink(temp_.c_str());
        temp_.clear();
    }
}

OutputFile::~OutputFile() {
    if (stream_ && ownStream_)
        fclose(stream_);
    if (!temp_.empty())
        unlink(temp_.c_str());
}

// Bytes may stay in the stream's buffer, so a full disk can first show up in close().
bool OutputFile::write(const void* data, size_t size, std::string& error) {
    if (!stream_ || closed_)
        return fail(error, "it is closed");
    if (size > 0 && fwrite(data, 1, size, stream_) != size)
        return fail(error, strerror(errno));
    return true;
}

bool OutputFile::close(std::string& error) {
    if (closed_)
        return true;
    if (!stream_)
        return fail(error, "it is closed");
    closed_ = true;
    // ferror() also catches earlier failures of code that wrote through stream() without checking.
    bool good = fflush(stream_) == 0 && !ferror(stream_);
    int err = errno;
    // Syncing before the rename keeps a crash from leaving the target's name on incomplete data.
    // Direct outputs are left out, as pipes and many devices cannot be synced.
    if (good && !temp_.empty() && fsync(fileno(stream_)) != 0) {
        good = false;
        err = errno;
    }
    // The stream is closed even after a failed flush, so the descriptor is not leaked, and the
    // first error is the one kept. From here ok() is false for an owned stream.
    if (ownStream_) {
        if (fclose(stream_) != 0 && good) {
            good = false;
            err = errno;
        }
        stream_ = nullptr;
    }
    if (!good) {
        if (!temp_.empty()) {
            unlink(temp_.c_str());
            temp_.clear();
        }
        return fail(error, strerror(err ? err : EIO));
    }
    return true;
}

bool OutputFile::install(std::string& error) {
    if (!closed_ && !close(error))
        return false;
    if (temp_.empty())
        return true;
    // Both names share a directory, so the rename is atomic: a reader opens either the old file or
    // the complete new one.
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        unlink(temp_.c_str());
        temp_.clear();
        return fail(error, strerror(e));
    }
    temp_.clear();
    return true;
}

// Stops at the first failure; a temporary left by a failed write() is removed by the destructor.
bool OutputFile::commit(const void* data, size_t size, std::string& error) {
    return write(data, size, error) && close(error) && install(error);
}

}  // namespace sim
