// Runs a program for a test, without a shell: its own arguments, environment
// and directory, standard input from /dev/null; collects its exit status, its
// output and its peak memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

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

struct ChildResult {
    int status = -1;  // exit status; 128 + signal; -1 if it could not run or hung
    long maxRssKb = 0;  // the child's peak resident set
    std::string out;
    std::string err;
};

struct ChildSpec {
    std::string program;  // found on PATH when it has no '/'
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;  // changes to this one's; nullopt: unset
    std::string dir;                                        // empty: this one
    int timeoutSeconds = 120;  // then killed: a hang fails the test instead of stopping the suite; 0: none
};

// In a forked child, its standard streams already in place: the requested
// environment and directory, then the program (126: no such directory, 127:
// it could not run).
[[noreturn]] inline void execChild(const ChildSpec& spec) {
    for (const auto& [name, value] : spec.env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0)
        _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(spec.program.c_str(), argv.data());
    _exit(127);
}

inline ChildResult runChild(const ChildSpec& spec) {
    ChildResult r;
    TempDir tmp("globe-child");
    const std::string outName = tmp / "out", errName = tmp / "err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execChild(spec);
    }
    if (pid > 0) {
        int wstatus = 0;
        struct rusage usage {};
        bool done = false;
        for (long waited = 0; !done; waited += 10) {
            if (wait4(pid, &wstatus, WNOHANG, &usage) == pid)
                done = true;
            else if (spec.timeoutSeconds > 0 && waited >= spec.timeoutSeconds * 1000L)
                break;
            else
                usleep(10000);
        }
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
        } else {
            r.maxRssKb = usage.ru_maxrss;
            r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
    }
    r.out = slurp(outName);
    r.err = slurp(errName);
    return r;
}

// The common case: a program and its arguments, in this environment, with no
// time limit but the test's own.
using ProgramResult = ChildResult;
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args) {
    ChildSpec spec;
    spec.program = program;
    spec.args = args;
    spec.timeoutSeconds = 0;
    return runChild(spec);
}
