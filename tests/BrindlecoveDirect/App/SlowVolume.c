// A volume that hangs, for a program run under LD_PRELOAD: every stat of a
// path under BRINDLECOVE_SLOW_VOLUME takes BRINDLECOVE_SLOW_SECONDS (as a
// call on a dead network mount or a failing disk does). The file
// BRINDLECOVE_SLOW_ENTERED is made when such a call starts, the file
// BRINDLECOVE_SLOW_RETURNED once one returns.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void mark(const char* variable) {
    const char* file = getenv(variable);
    if (!file || !*file) return;
    const int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

static void hangOn(const char* path) {
    const char* volume = getenv("BRINDLECOVE_SLOW_VOLUME");
    if (!volume || !*volume || !path || strncmp(path, volume, strlen(volume)) != 0) return;
    mark("BRINDLECOVE_SLOW_ENTERED");
    const char* seconds = getenv("BRINDLECOVE_SLOW_SECONDS");
    sleep(seconds ? (unsigned)atoi(seconds) : 20u);
    mark("BRINDLECOVE_SLOW_RETURNED");
}

#define PASS_ON(name, signature, call)                                   \
    int name signature {                                                    \
        hangOn(path);                                                       \
        int (*real) signature = (int (*) signature)dlsym(RTLD_NEXT, #name); \
        return real call;                                                   \
    }

PASS_ON(stat, (const char* path, struct stat* info), (path, info))
PASS_ON(lstat, (const char* path, struct stat* info), (path, info))
PASS_ON(stat64, (const char* path, struct stat64* info), (path, info))
PASS_ON(lstat64, (const char* path, struct stat64* info), (path, info))
PASS_ON(fstatat, (int dir, const char* path, struct stat* info, int flags), (dir, path, info, flags))
PASS_ON(fstatat64, (int dir, const char* path, struct stat64* info, int flags), (dir, path, info, flags))
PASS_ON(statx, (int dir, const char* path, int flags, unsigned mask, struct statx* info), (dir, path, flags, mask, info))
