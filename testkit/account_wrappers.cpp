// Fake passwd, group and PAM files for tests, and the re-run of a test program under the wrappers.
#include "testkit/account_wrappers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/root.h"
#include "testkit/testkit.h"

// Restarts the running test program with the cwrap libraries preloaded, so that its account and
// PAM lookups read files from a temporary folder. One environment variable carries the state
// between the two runs: while it is unset, RunUnderAccountWrappers writes the files, sets the
// environment and spawns the child; once set, it makes the same call return at once and gives
// AccountWrapperDir and PassdbPath their folder. The restart is needed because the dynamic loader
// reads LD_PRELOAD only when a program starts.
extern char** environ;

namespace mvtest {
namespace {

constexpr const char* kWrappedVariable = "MERVANE_ACCOUNT_WRAPPERS";
constexpr const char* kMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// The sanitizer runtimes this program loaded: they must be preloaded first,
// AddressSanitizer's before the others.
std::string sanitizerRuntimes() {
    std::ifstream maps("/proc/self/maps");
    std::string line, asan, others;
    while (std::getline(maps, line)) {
        // The fields before the path in a maps line hold no slash, so the first one starts the
        // path; anonymous mappings have none and are skipped.
        const size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        std::string& slot = path.find("/libasan.so") != std::string::npos ? asan : others;
        // A library is mapped in several segments and so appears on several lines; the search in
        // slot keeps its path to one entry.
        if ((path.find("/libasan.so") != std::string::npos ||
             path.find("/libubsan.so") != std::string::npos) &&
            slot.find(path) == std::string::npos)
            slot += path + " ";
    }
    return asan + others;
}

void writeFixture(const std::string& dir) {
    MvMakeDirs((dir + "/etc").c_str(), 0700);
    MvMakeDirs((dir + "/pam.d").c_str(), 0700);
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n"
                         "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                         "alice:x:1001:1001:Alice Liddell,Room 1,,:/home/alice:/bin/sh\n"
                         "bob:x:1002:1002:Bob:/home/bob:/bin/sh\n"
                         "dave:x:1003:1003:Dave:/home/dave:/bin/sh\n"
                         "erin:x:1004:1500:Erin:/home/erin:/bin/sh\n"
                         "frank:x:1005:1005:Frank:/home/frank:/bin/sh\n";
    std::string passdb;
    for (const char* name : {"root", "alice", "bob", "dave", "erin"})
        passdb += std::string(name) + ":" + name + "-pw:mervane\n";
    // The third field is the PAM service, so frank's password does not match when he is checked
    // under "mervane".
    passdb += "frank:frank-pw:other\n";
    // user001 gets uid 2001 and user300 uid 2300; they belong to "many" only through the primary
    // group 3000, since its group line lists no members.
    for (int i = 1; i <= 300; ++i) {
        char name[16];
        snprintf(name, sizeof name, "user%03d", i);
        passwd += std::string(name) + ":x:" + std::to_string(2000 + i) + ":3000::/home/" + name +
                  ":/bin/sh\n";
    }
    writeFile(dir + "/etc/passwd", passwd);
    writeFile(dir + "/etc/group", "root:x:0:\n"
                                  "staff:x:1500:alice,dave,daemon\n"
                                  "alice:x:1001:\n"
                                  "bob:x:1002:\n"
                                  "dave:x:1003:\n"
                                  "frank:x:1005:\n"
                                  "many:x:3000:\n");
    writeFile(dir + "/passdb", passdb);
    // The newline at the end closes each rule, so the pieces joined below become separate lines of
    // the PAM file.
    const std::string module = std::string(kMatrix) + " passdb=" + dir + "/passdb\n";
    writeFile(dir + "/pam.d/mervane", "auth required " + module + "account required " + module +
                                          "password required " + module);
    // PAM falls back to "other" for a service without a file of its own.
    writeFile(dir + "/pam.d/other", "auth required " + module + "account required " + module);
}

} // namespace

std::string AccountWrapperDir() {
    const char* dir = getenv(kWrappedVariable);
    return dir ? dir : "";
}

// Meaningful only in the wrapped child, since the folder is empty before that.
std::string PassdbPath() {
    return AccountWrapperDir() + "/passdb";
}

void RunUnderAccountWrappers(int argc, char** argv) {
    if (getenv(kWrappedVariable))
        return;
    const std::string dir = makeTempDir();
    writeFixture(dir);
    // Must be set before the spawn: the child inherits it, and without it would start yet another
    // child instead of returning to its tests.
    setenv(kWrappedVariable, dir.c_str(), 1);
    // Each runtime path ends in a space, which separates LD_PRELOAD entries, so the list also
    // works when no sanitizer is loaded.
    setenv("LD_PRELOAD", (sanitizerRuntimes() + "libpam_wrapper.so libnss_wrapper.so").c_str(), 1);
    setenv("PAM_WRAPPER", "1", 1);
    setenv("PAM_WRAPPER_SERVICE_DIR", (dir + "/pam.d").c_str(), 1);
    setenv("NSS_WRAPPER_PASSWD", (dir + "/etc/passwd").c_str(), 1);
    setenv("NSS_WRAPPER_GROUP", (dir + "/etc/group").c_str(), 1);
    setenv("MERVANE_ACCOUNTS_PREFIX", dir.c_str(), 1);
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    pid_t child = -1;
    int status = 1 << 8; // exit status 1 when the child cannot run
    // /proc/self/exe names the running binary whatever argv[0] or the working directory is.
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args.data(), environ) == 0) {
        // Waits again when a signal interrupts waitpid.
        while (waitpid(child, &status, 0) < 0) {
        }
    }
    // Only now, with the child ended, are the files no longer needed.
    removeTree(dir);
    // A child that exits with 3 gives 3; one killed by SIGABRT (6) gives 134, as a shell reports
    // it.
    exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

} // namespace mvtest
