// Running a program as a subprocess and collecting what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace proc {

struct Options {
    std::string cwd;                                       // empty: the current one
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::vector<std::string> unset_env;                    // removed
    std::string stdin_data;                                // written, then closed
    int timeout_s = 120;                                   // killed after this
};

struct Result {
    int status = -1;  // exit status; 128 + signal when killed by a signal
    std::string out;
    std::string err;
};

Result run(const std::vector<std::string>& argv, const Options& opts = {});

// A fresh directory below /tmp, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;
};

}  // namespace proc
