// The suite's version record and strings, and the numbered help pages.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "basekit_internal.h"

// Tells which version a module carries and shows numbered help pages in the desktop's viewer. The
// version strings come from a record found by symbol name in the module or its dependencies, and
// are empty when there is none. A help request builds the page's path from the program's location,
// checks file and display, starts xdg-open and watches it briefly. Failures on the way become
// messages for the installed error box, or for stderr when none is set.
extern char** environ;

extern "C" {

// The version record every module of the suite finds through this library
// (looked up by name in a module's dependencies).
__attribute__((visibility("default"))) extern const VS_FIXEDFILEINFO BasekitVersionInfo;
// The values are positional and must follow the structure's order. Each version DWORD packs two
// numbers, high half first: 2 and 5 become 0x00020005. The first value is the signature
// FindFixedFileInfo checks. Without the extern declaration above, a const object would stay
// private to this source and could not be looked up.
const VS_FIXEDFILEINFO BasekitVersionInfo = {
    0xFEEF04BDu,
    0x00010000u,
    (MERVANE_VERSION_MAJOR << 16) | MERVANE_VERSION_MINOR,
    (MERVANE_VERSION_PATCH << 16) | MERVANE_VERSION_TWEAK,
    (MERVANE_VERSION_MAJOR << 16) | MERVANE_VERSION_MINOR,
    (MERVANE_VERSION_PATCH << 16) | MERVANE_VERSION_TWEAK,
    0x3Fu,
    0,
    0, // operating system: not told
    1, // an application
    0,
    0,
    0,
};

} // extern "C"

namespace {

void versionString(HMODULE module, char* out, DWORD size, bool full) {
    if (out == nullptr || size == 0)
        return;
    // Emptied first, so a module without a record answers "" rather than old content.
    out[0] = '\0';
    const VS_FIXEDFILEINFO* info = FindFixedFileInfo(module);
    if (info == nullptr)
        return;
    // Four 16-bit numbers of at most five digits and three dots need 23 characters, so this cannot
    // overflow; only the copy into out may be cut.
    char text[64];
    if (full)
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", info->dwProductVersionMS >> 16,
                      info->dwProductVersionMS & 0xFFFF, info->dwProductVersionLS >> 16,
                      info->dwProductVersionLS & 0xFFFF);
    else
        std::snprintf(text, sizeof text, "%u.%u.%u", info->dwProductVersionMS >> 16,
                      info->dwProductVersionMS & 0xFFFF, info->dwProductVersionLS >> 16);
    CopyStringBounded(out, text, size);
}

// Atomic, so the box can be replaced while another thread is reporting an error.
std::atomic<HelpErrorBox> errorBox{nullptr};

// The format may hold one %s or one %d, never both: the first kind found decides which single
// argument is passed.
void helpError(HWND owner, const char* format, const std::string& path, int number = 0) {
    char message[MV_PATH_SIZE];
    if (std::strstr(format, "%s") != nullptr)
        std::snprintf(message, sizeof message, format, path.c_str());
    else if (std::strstr(format, "%d") != nullptr)
        std::snprintf(message, sizeof message, format, number);
    else
        std::snprintf(message, sizeof message, "%s", format);
    // Loaded once, so the pointer tested is the one called.
    if (HelpErrorBox box = errorBox.load())
        box(owner, message, "Help Error");
    else
        std::fprintf(stderr, "Help Error: %s\n", message);
}

// The opener's exit statuses, as the help page's failures.
void reportOpenerStatus(HWND owner, int status, const std::string& page) {
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
        case 0:
            return;
        case 2:
            helpError(owner, "File %s not found", page);
            return;
        case 3:
            helpError(owner, "Files of type .HTM are not associated with an application", page);
            return;
        default:
            helpError(owner, "Unknown error %d", page, WEXITSTATUS(status));
            return;
        }
    }
    // A killed opener is reported the way shells do: signal 9 gives 137.
    helpError(owner, "Unknown error %d", page, WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
}

} // namespace

namespace basekit {

// For a program at /opt/m/bin/tool, topic 42 gives /opt/m/share/mervane/help/0042.htm. An empty
// answer means the program's own path could not be read.
std::string helpPagePath(DWORD topic) {
    char exe[PATH_MAX];
    // readlink adds no NUL, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    std::string dir(exe, static_cast<size_t>(n));
    dir.resize(dir.rfind('/')); // the program's folder
    size_t up = dir.rfind('/'); // its parent: the installation
    // No slash is left when the program sits directly in the root folder; the current folder then
    // stands in.
    std::string install = up == std::string::npos ? std::string(".") : dir.substr(0, up);
    char name[32];
    std::snprintf(name, sizeof name, "%04u.htm", static_cast<unsigned>(topic));
    return install + "/share/mervane/help/" + name;
}

} // namespace basekit

extern "C" {

const VS_FIXEDFILEINFO* FindFixedFileInfo(HMODULE module) {
    if (module == nullptr)
        return &BasekitVersionInfo; // the program runs on this library, so it is ours
    // Clears any earlier loader error before the lookup.
    dlerror();
    auto* info = static_cast<const VS_FIXEDFILEINFO*>(dlsym(module, "BasekitVersionInfo"));
    // The signature guards against a symbol of the same name that is not a version record.
    if (info == nullptr || info->dwSignature != 0xFEEF04BDu)
        return nullptr;
    return info;
}

void GetProductVersionString(HMODULE module, char* out, DWORD size) {
    versionString(module, out, size, false);
}

void GetFullProductVersionString(HMODULE module, char* out, DWORD size) {
    versionString(module, out, size, true);
}

void GetFullProductVersionString2(HMODULE module, char* out, DWORD size) {
    versionString(module, out, size, true);
}

// Further arguments are accepted but not read. Exceptions are caught here because they must not
// cross the C boundary.
void ShowHelpTopic(HWND owner, DWORD topic, ...) {
    try {
        std::string page = basekit::helpPagePath(topic);
        if (page.empty())
            return;
        if (::access(page.c_str(), R_OK) != 0) {
            // errno must be read before any other call can change it.
            helpError(owner, errno == ENOENT ? "File %s not found" : "Access denied to %s", page);
            return;
        }
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // A variable that is set but empty counts as not set.
        if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
            helpError(owner, "No display to show %s", page);
            return;
        }
        // argv needs writable strings, which a literal is not.
        std::string program = "xdg-open";
        char* argv[] = {program.data(), page.data(), nullptr};
        pid_t pid = 0;
        // posix_spawnp returns its error code directly instead of setting errno.
        int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
        if (rc != 0) {
            helpError(owner, "Could not run xdg-open to show %s", page);
            return;
        }
        // The opener normally hands the page to the browser and ends; wait a
        // little for its verdict, then leave it to a reaper thread.
        for (int i = 0; i < 150; ++i) {
            int status = 0;
            // With WNOHANG the answer is 0 while the opener still runs; 150 rounds of 20 ms wait
            // about three seconds.
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reportOpenerStatus(owner, status, page);
                return;
            }
            // The child can no longer be waited for, so there is no status to report.
            if (done < 0)
                return;
            usleep(20000);
        }
        // Collects the late opener so that it does not stay a zombie. Only the pid is captured, by
        // value, because the thread outlives this call; a failure this late is not reported.
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // nothing to show: help is a convenience
    }
}

// Passing null sends later errors to stderr again.
void SetHelpErrorBox(HelpErrorBox box) {
    errorBox.store(box);
}

} // extern "C"
