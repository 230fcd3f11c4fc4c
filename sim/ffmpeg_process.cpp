/*
 * Starts ffmpeg with chosen descriptors, feeds it bytes and collects its end. The pid from
 * spawnFfmpeg goes to waitFor; if a stop signal cuts that wait short, the child is still unreaped
 * and killAndReap finishes the job. Interrupted writes and waits resume unless stopSignal is set,
 * except in killAndReap, which keeps waiting.
 */
#include "sim/ffmpeg_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/stop_signal.h"

namespace sim {

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR && stopSignal() == 0)
            continue;
        // An interruption with a stop signal pending also ends here.
        if (w <= 0)
            return false;
        // A pipe may take only part: 60 of 100 bytes leaves 40 to write.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR || stopSignal() != 0)
            return -1;
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
    return status;
}

void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

pid_t spawnFfmpeg(const std::vector<std::string>& cmd, int in, int out, int fd3, int log, std::string& error) {
    // The pointers borrow cmd's strings, and the list must end in null.
    std::vector<char*> argv;
    for (const std::string& a : cmd)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    if (log >= 0)
        posix_spawn_file_actions_adddup2(&actions, log, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        error = std::string("cannot start ffmpeg: ") + strerror(spawned);
        return -1;
    }
    return pid;
}

std::string findOnPath(const std::string& program) {
    const char* env = getenv("PATH");
    const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // With <=, a trailing colon still yields its empty last entry: for "/bin:" start reaches 5,
    // the size, and "." is tried.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        // An empty entry means the current directory.
        const std::string dir = end > start ? path.substr(start, end - start) : std::string(".");
        const std::string candidate = dir + "/" + program;
        struct stat st;
        // Directories can pass X_OK too, hence the regular-file test.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace sim
