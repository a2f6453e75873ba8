// Radwarden's start-up: finds its files, opens its logs, loads the dictionary, lists local
// addresses.
#include "radius/radwarden/library.h"

#include <dlfcn.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/root.h"
#include "radwarden.h"
#include "support/postkit/crash_handler.h"

namespace radwarden {
namespace {

LibraryState* g_state = nullptr;
std::once_flag g_once;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder of this library's own file, with its trailing "/".
std::string libraryFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&Library), &info) || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void startUp() {
    // Never destroyed: exports may run from other libraries' destructors at exit.
    auto* state = new LibraryState;
    const char* root = MvGetRoot();
    const std::string base = root && *root ? std::string(root) : std::string();
    // The library's folder is not writable in an installation: logs go to the
    // root. Start-up runs at load, so the folder and the log's mutexes are
    // made by the first line written, not here: a process that loads this
    // library and never uses it (a tool working for another machine) makes
    // nothing in the root.
    if (!base.empty()) {
        const std::string logs = base + "/LOGS";
        postkit::SetCrashLogFile((logs + "/QorSExp.log").c_str());
        state->log.SetFile((logs + "/Radwarden.log").c_str());
    }
    postkit::SetCrashModuleName("Qor Security");
    state->log.SetLevels(63);
    const std::string folder = libraryFolder();
    std::string dictionary = base.empty() ? std::string() : base + "/radius/Radwarden.dic";
    if (dictionary.empty() || !exists(dictionary))
        dictionary = folder.empty() ? std::string() : folder + "Radwarden.dic";
    if (dictionary.empty()) {
        state->startup = kNoLibraryFolder;
    } else {
        const WORD status = state->dictionary.Load(dictionary.c_str());
        state->startup = status;
    }
    if (state->startup != 0)
        state->log.Write(LoggerCritical, "Could not load dictionary file");
    ListHostAddresses(state->local);
    g_state = state;
}

// Runs at load; a constructor cannot fail a dlopen, so a failed start-up is
// kept and answered by every export.
__attribute__((constructor)) void startUpAtLoad() {
    Library();
}

} // namespace

LibraryState& Library() {
    std::call_once(g_once, startUp);
    if (!g_state)
        throw std::bad_alloc(); // a start-up that ran out of memory is retried
    return *g_state;
}

} // namespace radwarden
