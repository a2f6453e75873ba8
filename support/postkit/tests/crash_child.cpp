// The helper program of the crash handler and debug logger tests: crashes on
// request after QorExpInit, reports a restart, or writes debug lines.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "postkit_crash.h"
#include "support/postkit/clogger.h"

// Volatile so that no compiler sees the faults coming and rewrites them.
static volatile uintptr_t g_zero = 0;
static volatile uintptr_t g_badAddress = 0x1234;
static volatile int g_divisor = 0;
static volatile int g_sink = 0;

// Exported (the program is linked with its symbols exported) so that the
// report's call stack can name them.
extern "C" {

__attribute__((noinline, no_sanitize("address", "undefined"))) int crashchild_read_null() {
    return *reinterpret_cast<volatile int*>(g_zero);
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void crashchild_write_bad() {
    *reinterpret_cast<volatile int*>(g_badAddress) = 1;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) int crashchild_divide() {
    return 100 / g_divisor;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) int crashchild_recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (g_divisor != 0) // never true: the recursion only ends with the stack
        return frame[0];
    return crashchild_recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void crashchild_throw() {
    throw std::runtime_error("boom from the helper");
}

__attribute__((noinline)) int crashchild_outer(const char* mode) {
    int result = 0;
    if (strcmp(mode, "read0") == 0)
        result = crashchild_read_null();
    else if (strcmp(mode, "write") == 0)
        crashchild_write_bad();
    else if (strcmp(mode, "divide") == 0)
        result = crashchild_divide();
    else if (strcmp(mode, "illegal") == 0)
        __builtin_trap();
    else if (strcmp(mode, "abort") == 0)
        abort();
    else if (strcmp(mode, "throw") == 0)
        crashchild_throw();
    else if (strcmp(mode, "overflow") == 0)
        result = crashchild_recurse(0);
    g_sink = g_sink + result; // keeps this frame from becoming a tail call
    return result;
}
}

// Runs 40 threads that wait for ever, then faults on the main thread
// ("threads") or on the first of them ("threadfirst"), as a busy service would.
static int crashAmongThreads(bool onFirst) {
    constexpr int kThreads = 40;
    int never[2];
    if (pipe(never) != 0)
        return 2;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ++started;
            if (i == 0 && onFirst) {
                while (started.load() < kThreads)
                    std::this_thread::yield();
                g_sink = g_sink + crashchild_read_null();
            }
            char c;
            while (read(never[0], &c, 1) != 0) {
            }
        });
    while (started.load() < kThreads)
        std::this_thread::yield();
    if (!onFirst)
        g_sink = g_sink + crashchild_outer("read0");
    for (std::thread& t : threads)
        t.join();
    return 3;
}

static int writeLines(const char* path, int count, const char* tag) {
    CLogger log;
    log.SetFile(path);
    log.SetLevels(LoggerDebug);
    for (int i = 0; i < count; ++i)
        log.Write(LoggerDebug, "%s line %04d %s", tag, i, std::string(60, 'x').c_str());
    return 0;
}

// Blocks of ten lines through a buffered log: each block must land in one piece.
static int writeBlocks(const char* path, int count, const char* tag) {
    CLogger log;
    log.SetFile(path);
    log.SetLevels(LoggerDebug);
    static char buffer[4096];
    for (int b = 0; b < count; ++b) {
        const DWORD id = log.OpenBuffer(buffer, sizeof buffer);
        for (int i = 0; i < 10; ++i)
            log.WriteBuffered(id, LoggerDebug, "%s block %04d line %d", tag, b, i);
        log.CloseBuffer(id);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODE [ARGS]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "-boot") {
        printf("restarted:");
        for (int i = 0; i < argc; ++i)
            printf(" [%s]", argv[i]);
        printf("\n");
        return 0;
    }
    if (mode == "lines" && argc == 5)
        return writeLines(argv[2], atoi(argv[3]), argv[4]);
    if (mode == "blocks" && argc == 5)
        return writeBlocks(argv[2], atoi(argv[3]), argv[4]);
    QorExpInit();
    if (argc > 2 && strcmp(argv[2], "norestart") == 0)
        QorExpNoRestart();
    if (mode == "threads" || mode == "threadfirst")
        return crashAmongThreads(mode == "threadfirst");
    if (mode == "wait") {
        // Waits to be sent a signal by another process.
        printf("ready\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    fflush(stdout);
    crashchild_outer(argv[1]);
    return 3; // not reached for a crashing mode
}
