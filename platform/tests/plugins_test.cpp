// Loading plug-ins from the plug-in folder only.
#include <cmath>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/plugins.h"
#include "testkit/testkit.h"

namespace {

// The file of a library this process has loaded, found through one of its symbols.
std::string libraryOf(const char* library, const char* symbol) {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, but still adds a
    // reference, which the dlclose below gives back.
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return "";
    Dl_info info{};
    void* address = dlsym(handle, symbol);
    // The path is copied into a string before the handle is closed, because dladdr's text belongs
    // to the loaded library.
    std::string file =
        address != nullptr && dladdr(address, &info) != 0 && info.dli_fname ? info.dli_fname : "";
    dlclose(handle);
    return file;
}

} // namespace

TEST(PluginLoad, OnlyFromThePluginFolder) {
    std::string libm = libraryOf("libm.so.6", "cos");
    ASSERT_FALSE(libm.empty());
    mvtest::PluginFolder folder({});

    // Loadable through the search path, but not in the folder: refused.
    SetLastError(0);
    EXPECT_EQ(MvLoadPlugin("libm.so.6"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // A link to the maths library serves as the plug-in, so no special library has to be built.
    ASSERT_EQ(symlink(libm.c_str(), (folder.path() + "/Mathplug.so").c_str()), 0);
    HMODULE module = MvLoadPlugin("Mathplug.so");
    ASSERT_NE(module, nullptr);
    auto cosine = reinterpret_cast<double (*)(double)>(dlsym(module, "cos"));
    ASSERT_NE(cosine, nullptr);
    // Calling the function shows that the handle leads to working code: the cosine of 0 is exactly
    // 1.
    EXPECT_EQ(cosine(0.0), 1.0);
    dlclose(module);
}

TEST(PluginLoad, RefusesNamesThatAreNotOneComponent) {
    mvtest::PluginFolder folder({});
    const char* names[] = {nullptr,
                           "",
                           ".",
                           "..",
                           "../Mathplug.so",
                           "sub/Mathplug.so",
                           "/lib/x86_64-linux-gnu/libm.so.6",
                           ".Hidden.so",
                           "a\\b.so"};
    for (const char* name : names) {
        SCOPED_TRACE(name != nullptr ? name : "(null)");
        // Clears the error so that the previous name's answer can't satisfy the check.
        SetLastError(0);
        EXPECT_EQ(MvLoadPlugin(name), nullptr);
        // A badly formed name gets a different error from a well-formed one that is missing in the
        // folder, which gives ERROR_MOD_NOT_FOUND.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}
