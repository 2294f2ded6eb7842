#pragma once

#include "Core/PrivateFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// A private-file write that dies part way, as under kill -9 or a crash: a
// child process writes `content` to `path` through the real writer while the
// file-size limit lets only `allowed_bytes` of it reach the disk, so the
// kernel ends the child (SIGXFSZ) in the middle of the write. Answers whether
// the child died that way; anything it left stays behind.
inline bool interrupt_private_write(const std::string& path, const std::string& content, rlim_t allowed_bytes)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{allowed_bytes, allowed_bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        PrivateFile::write_atomically(path, content);
        ::_exit(0); // the write was not cut short
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}
