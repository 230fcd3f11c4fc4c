// Temporary directories for the tests, and the few file operations they need.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// A new directory /tmp/<stem>.XXXXXX, or "" when none can be made.
inline std::string makeTempDir(const char* stem) {
    std::string templ = std::string("/tmp/") + stem + ".XXXXXX";
    if (!mkdtemp(templ.data()))
        return {};
    return templ;
}

// The names in `dir` (not "." and ".."), sorted.
inline std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Removes `path` and, for a directory, everything in it (links not followed).
inline void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const auto& name : filesIn(path))
            removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

inline bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    chmod(path.c_str(), mode);
}

// A temporary directory that is removed with all it holds when it goes.
class TempDir {
public:
    explicit TempDir(const char* stem) : path_(makeTempDir(stem)) {}
    ~TempDir() {
        if (!path_.empty())
            removeTree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
