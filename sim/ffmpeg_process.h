// ffmpeg as a child process, as the recorder runs it: started with its
// standard streams (and descriptor 3) given, fed through a pipe, waited for
// or killed, each wait and write ended early by a stop signal.
#pragma once

#include <sys/types.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

// Writes all `n` bytes to `fd`; false when it fails or a stop signal came.
bool writeAll(int fd, const uint8_t* p, size_t n);

// Waits for the child; a stop signal (or any other error) ends the wait
// early with -1, leaving the child to the caller.
int waitFor(pid_t pid);

// Kills the child and reaps it.
void killAndReap(pid_t pid);

// Starts ffmpeg with `argv`, its standard input, output and descriptor 3 the
// given ones (-1: /dev/null for 0 and 1, nothing for 3), its standard error
// `log` (or /dev/null). Returns the pid, or -1 with errno's reason in `error`.
pid_t spawnFfmpeg(const std::vector<std::string>& cmd, int in, int out, int fd3, int log, std::string& error);

// Where `program` is found on PATH, or empty.
std::string findOnPath(const std::string& program);

}  // namespace sim
