// The helper program of the crash handler tests: crashes on request after
// QorExpInit, or reports that it was started again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "postkit_crash.h"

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
    QorExpInit();
    if (argc > 2 && strcmp(argv[2], "norestart") == 0)
        QorExpNoRestart();
    fflush(stdout);
    crashchild_outer(argv[1]);
    return 3; // not reached for a crashing mode
}
