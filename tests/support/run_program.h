// Runs a program with arguments (no shell) and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The child's stdout and stderr go to two temporary files, which are read back and deleted after
// wait4 has reaped it. With files instead of pipes, a child that prints a lot cannot stall on a
// full pipe while the parent waits.
extern char** environ;

struct ProgramResult {
    // Stays -1 when posix_spawn reports an error.
    int status = -1;
    long maxRssKb = 0;  // the child's peak resident set
    std::string out;
    std::string err;
};

// A file that cannot be opened gives the same empty string as an empty one.
inline std::string slurp(const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args) {
    char outName[] = "/tmp/globe-test-out.XXXXXX";
    char errName[] = "/tmp/globe-test-err.XXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // These pointers borrow from program and args, so both must outlive the spawn call.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ProgramResult r;
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        struct rusage usage {};
        wait4(pid, &wstatus, 0, &usage);
        r.maxRssKb = usage.ru_maxrss;
        // Death by signal gives 128 plus its number, so SIGKILL (9) becomes 137.
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    // Reopening by name starts at offset 0; outFd shares the offset that the child's writes moved.
    r.out = slurp(outName);
    r.err = slurp(errName);
    unlink(outName);
    unlink(errName);
    return r;
}
