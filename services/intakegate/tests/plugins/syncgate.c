/*
 * syncgate.c - a test-only preload library that stops a process in front of
 * the sync of a spool file: while the file named by MV_TEST_SYNC_GATE
 * exists, the first fsync of a ".MSG" or ".RCO" creates "<gate>.reached"
 * and never returns, so a test can kill the process with a batch of
 * messages written and not synced. Without the variable it only passes
 * fsync on.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int endsWith(const char* text, ssize_t length, const char* tail) {
    size_t n = strlen(tail);
    return length >= (ssize_t)n && strncmp(text + length - (ssize_t)n, tail, n) == 0;
}

int fsync(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const char* gate = getenv("MV_TEST_SYNC_GATE");
    if (gate != NULL && access(gate, F_OK) == 0) {
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t length = readlink(link, path, sizeof path);
        if (length > 0 && (endsWith(path, length, ".MSG") || endsWith(path, length, ".RCO"))) {
            char reached[4096];
            snprintf(reached, sizeof reached, "%s.reached", gate);
            int mark = open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (mark >= 0)
                close(mark);
            for (;;)
                pause();
        }
    }
    return real(fd);
}
