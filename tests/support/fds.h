// The descriptors a test process has open: to check that a link closes what
// it opened, and nothing else.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <set>

namespace fake {

// The descriptors this process has open.
inline std::set<int> open_fds() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fds;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

// The one descriptor opened since `before`, or -1.
inline int opened_since(const std::set<int>& before) {
    int found = -1;
    for (int fd : open_fds()) {
        if (before.count(fd)) continue;
        if (found >= 0) return -1;
        found = fd;
    }
    return found;
}

}  // namespace fake
