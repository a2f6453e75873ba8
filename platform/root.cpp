// The installation root, the run and plug-in folders, and the exit-status table.
#include "platform/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cofferhub.h"
#include "platform/registry.h"
#include "rosterhub.h"

namespace {
std::mutex g_rootLock;
std::string g_root;
std::string g_runDir;
std::string g_pluginDir;

// The root from the environment; "" when a user who is not root has none of
// MERVANE_ROOT, XDG_DATA_HOME and HOME (a shared folder is never taken instead).
std::string defaultRoot() {
    if (const char* env = std::getenv("MERVANE_ROOT"); env != nullptr && *env != '\0')
        return env;
    if (geteuid() == 0)
        return "/var/lib/mervane";
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
        return std::string(xdg) + "/mervane";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return std::string(home) + "/.local/share/mervane";
    return "";
}

// Tells stderr once per process and text why a folder or file is refused.
void tellOnce(const std::string& text) {
    static std::mutex lock;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> guard(lock);
    if (told.insert(text).second)
        std::fprintf(stderr, "mervane: %s\n", text.c_str());
}

// Why a folder or file with these facts may not be trusted; "" when it may.
std::string distrust(const struct stat& st, bool folder) {
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "not a folder" : "not a regular file";
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return "owned by user " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by others";
    return "";
}

std::string stripSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The root, settled on first use (g_rootLock held).
const std::string& rootLocked() {
    if (g_root.empty())
        g_root = stripSlashes(defaultRoot());
    return g_root;
}
} // namespace

extern "C" const char* MvGetRoot(void) {
    std::lock_guard<std::mutex> guard(g_rootLock);
    return rootLocked().c_str();
}

extern "C" BOOL MvSetRoot(const char* root) {
    if (root == nullptr || *root == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string absolute = root;
    if (absolute[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        absolute = std::string(cwd) + "/" + absolute;
    }
    {
        std::lock_guard<std::mutex> guard(g_rootLock);
        g_root = stripSlashes(absolute);
        g_runDir.clear();
        setenv("MERVANE_ROOT", g_root.c_str(), 1);
    }
    MvRegCloseHives();
    return TRUE;
}

extern "C" BOOL MvMakeDirs(const char* path, unsigned mode) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string p = path;
    for (size_t pos = 1; pos <= p.size(); ++pos) {
        if (pos != p.size() && p[pos] != '/')
            continue;
        std::string part = p.substr(0, pos);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            SetLastErrorFromErrno();
            return FALSE;
        }
    }
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL MvCheckPrivate(const char* path, int fd, BOOL folder) {
    struct stat st {};
    if (fd >= 0 ? fstat(fd, &st) != 0 : stat(path, &st) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    std::string why = distrust(st, folder != FALSE);
    if (why.empty())
        return TRUE;
    tellOnce("refusing " + std::string(path != nullptr ? path : "a file") + ": " + why);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

extern "C" BOOL MvCheckRoot(void) {
    std::string root;
    {
        std::lock_guard<std::mutex> guard(g_rootLock);
        root = rootLocked();
    }
    if (root.empty()) {
        tellOnce("no root folder: set MERVANE_ROOT, XDG_DATA_HOME or HOME");
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct stat st {};
    if (stat(root.c_str(), &st) != 0 && errno == ENOENT)
        return TRUE; // made private by whoever makes it first
    return MvCheckPrivate(root.c_str(), -1, TRUE);
}

extern "C" const char* MvGetRunDir(void) {
    if (!MvCheckRoot())
        return nullptr;
    std::lock_guard<std::mutex> guard(g_rootLock);
    if (g_runDir.empty()) {
        std::string run = rootLocked() + "/run";
        if (!MvMakeDirs(run.c_str(), 0700) || !MvCheckPrivate(run.c_str(), -1, TRUE))
            return nullptr;
        g_runDir = run;
    }
    return g_runDir.c_str();
}

extern "C" const char* MvMissingInstallation(void) {
    thread_local std::string t_why;
    std::string root = MvGetRoot();
    struct stat st {};
    if (stat(root.c_str(), &st) != 0)
        t_why = errno == ENOENT ? "the folder does not exist" : std::strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        t_why = "it is not a folder";
    else if (stat((root + "/registry/machine.db").c_str(), &st) != 0)
        t_why = "it holds no configuration (registry/machine.db)";
    else
        return nullptr;
    return t_why.c_str();
}

extern "C" BOOL MvInstallationDenied(void) {
    std::string root = MvGetRoot();
    if (root.empty())
        return FALSE;
    std::string hive = root + "/registry/machine.db";
    struct stat st {};
    if (stat(hive.c_str(), &st) != 0)
        return errno == EACCES;
    return access(hive.c_str(), R_OK | W_OK) != 0 && errno == EACCES;
}

extern "C" void MvExplainNoServer(const char* tool, const char* why) {
    const char* env = std::getenv("MERVANE_ROOT");
    bool given = env != nullptr && *env != '\0';
    std::fprintf(stderr, "%s: no mail server in %s (%s): %s\n", tool, MvGetRoot(),
                 given ? "MERVANE_ROOT" : "the default root; MERVANE_ROOT is not set", why);
}

extern "C" const char* MvGetPluginDir(void) {
    // An override is kept per thread, so a caller's string stays valid while
    // other threads ask; the installed folder is found once.
    if (const char* env = std::getenv("MERVANE_PLUGIN_DIR"); env != nullptr && *env == '/') {
        thread_local std::string t_override;
        t_override = stripSlashes(env);
        return t_override.c_str();
    }
    std::lock_guard<std::mutex> guard(g_rootLock);
    if (g_pluginDir.empty()) {
        // The folder this library was loaded from: plug-ins are installed beside it.
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&MvGetPluginDir), &info) != 0 && info.dli_fname) {
            char resolved[4096];
            if (realpath(info.dli_fname, resolved) != nullptr) {
                std::string file = resolved;
                g_pluginDir = file.substr(0, file.rfind('/'));
            }
        }
    }
    return g_pluginDir.c_str();
}

namespace {
struct ExitRow {
    DWORD code;
    int status;
};
// Exit codes above 255 and the status the process ends with (listed in README.md).
constexpr ExitRow kExitTable[] = {
    {0x20000002u, 200}, // a service run could not start its server
    {0x20000003u, 201}, // the start action saw the service not start
    {0x20000006u, 202}, // the stop action saw the service not stop
    {ERROR_SERVICE_REQUEST_TIMEOUT, 210},
    {ERROR_SERVICE_ALREADY_RUNNING, 211},
    {ERROR_SERVICE_DOES_NOT_EXIST, 212},
    {ERROR_SERVICE_NOT_ACTIVE, 213},
    {ERROR_SERVICE_EXISTS, 214},
    {ERROR_SERVICE_MARKED_FOR_DELETE, 215},
    {ERROR_INVALID_SERVICE_CONTROL, 216},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 217},
    {MailboxLimitReached, 220},
    {MailingListLimitReached, 221},
};
} // namespace

extern "C" int MvExitStatus(DWORD code) {
    if (code <= 255)
        return static_cast<int>(code);
    for (const ExitRow& row : kExitTable)
        if (row.code == code)
            return row.status;
    return 255;
}
