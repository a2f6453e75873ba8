// A fresh process for Radwarden's start-up with a dictionary that fails
// (tests only): start-up runs once per process, so the test that needs it
// failing runs this program.
//   radwarden_bad_dictionary ROOT LIBRARY
// loads LIBRARY under ROOT and checks that start-up answers 4 and that a
// request is refused with 1; exits 0 when both hold, else says what did not.
#include <cstdio>
#include <dlfcn.h>

#include "platform/root.h"
#include "radwarden.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: radwarden_bad_dictionary ROOT LIBRARY\n");
        return 2;
    }
    MvSetRoot(argv[1]);
    void* lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto startup = reinterpret_cast<WORD (*)()>(dlsym(lib, "Radwarden_Startup"));
    auto open =
        reinterpret_cast<WORD (*)(const char*, const char*, DWORD, const char*, DWORD, const char*,
                                  RadiusRequest*)>(dlsym(lib, "Radwarden_OpenRequest"));
    if (startup == nullptr || open == nullptr) {
        std::fprintf(stderr, "the library lacks its exports\n");
        return 2;
    }
    int failed = 0;
    if (WORD status = startup(); status != 4) {
        std::fprintf(stderr, "Radwarden_Startup answered %u, not 4\n", status);
        failed = 1;
    }
    RadiusRequest request = reinterpret_cast<RadiusRequest>(1);
    if (WORD status = open("bob", "hello", 0, "abcdefghijklmnopqrstuvwx", 1, "n", &request);
        status != 1 || request != nullptr) {
        std::fprintf(stderr, "Radwarden_OpenRequest answered %u, not 1 and no request\n", status);
        failed = 1;
    }
    return failed;
}
