// A console tool's command run once on the machine it names, over ssh.
#include "tools/console/far_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/error_text.h"
#include "platform/remote_program.h"
#include "platform/root.h"

namespace mvtools {

namespace {

// Far output kept: a listing of every mailbox of a big server fits.
constexpr size_t kFarOutLimit = 64u << 20;

void passOn(FILE* to, const std::string& text) {
    std::fflush(stdout);
    if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// The code the far tool told in its last stderr line ("tool: error N: ...",
// as exitStatus writes it for a code its status cannot hold); 0 when none.
DWORD farCode(const std::string& err, const char* tool) {
    size_t end = err.size();
    while (end > 0 && err[end - 1] == '\n')
        --end;
    size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string head = std::string(tool) + ": error ";
    if (err.compare(start, head.size(), head) != 0)
        return 0;
    const char* digits = err.c_str() + start + head.size();
    char* stop = nullptr;
    errno = 0;
    unsigned long code = std::strtoul(digits, &stop, 10);
    if (stop == digits || errno != 0 || code > 0xFFFFFFFFul || (*stop != ':' && *stop != ' '))
        return 0;
    return static_cast<DWORD>(code);
}

// Whether ssh's own messages tell a failure before any command ran there:
// the name not resolved, no connection, or the log-on refused.
bool neverConnected(const MvRemoteRun& run) {
    if (!run.out.empty())
        return false;
    for (size_t at = 0; at < run.err.size();) {
        size_t end = run.err.find('\n', at);
        std::string line = run.err.substr(at, end == std::string::npos ? end : end - at);
        if (line.rfind("ssh: ", 0) == 0 || line.find("Permission denied") != std::string::npos ||
            line.rfind("Host key verification failed", 0) == 0)
            return true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}

void tell(const char* tool, const std::string& what, DWORD code) {
    const char* words = MvErrorText(code);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s (error %lu%s%s)\n", tool, what.c_str(),
                 static_cast<unsigned long>(code), words != nullptr ? ": " : "",
                 words != nullptr ? words : "");
    std::fflush(stderr);
}

} // namespace

bool isFarMachine(const std::string& machine) {
    return !machine.empty() && !MvIsLocalMachine(machine.c_str());
}

std::vector<std::string> farArguments(int argc, char** argv, const std::vector<int>& machineAt) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::find(machineAt.begin(), machineAt.end(), i) != machineAt.end()) {
            ++i; // and its name
            continue;
        }
        args.emplace_back(argv[i]);
    }
    return args;
}

int runOnMachine(const MessageSink& out, const FarTexts& texts, const char* tool,
                 const std::string& machine, const std::vector<std::string>& args, bool changes,
                 const std::string& input) {
    // "exec": the program, never a shell's built-in of that name ("alias").
    std::vector<std::string> words = {"exec", tool};
    words.insert(words.end(), args.begin(), args.end());
    MvRemoteRun run;
    LONG rc = MvRemoteProgram(machine.c_str(), words, input, kFarOutLimit, &run);
    DWORD told = rc == ERROR_SUCCESS && run.exitStatus == 255 ? farCode(run.err, tool) : 0;
    if (rc == ERROR_BAD_NETPATH ||
        (rc == ERROR_SUCCESS && run.exitStatus == 255 && told == 0 && neverConnected(run))) {
        passOn(stderr, run.err);
        out.showError(texts.connectFailed, machine.c_str(), ERROR_BAD_NETPATH);
        tell(tool, "cannot reach " + machine, ERROR_BAD_NETPATH);
        return MvExitStatus(ERROR_BAD_NETPATH);
    }
    // A status of 255 is ssh's own failure unless the far tool told its code.
    if (rc != ERROR_SUCCESS || (run.exitStatus == 255 && told == 0)) {
        if (run.heard || rc == ERROR_SUCCESS) {
            // Whatever came of it is shown; how it ended is not known.
            if (!run.out.empty())
                out.show(texts.connected, machine.c_str());
            passOn(stdout, run.out);
        }
        passOn(stderr, run.err);
        if (changes)
            tell(tool,
                 "the link to " + machine + " was lost before " + tool +
                     " there told how it ended: the change may have been made there; look "
                     "before running it again",
                 ERROR_UNEXP_NET_ERR);
        else
            tell(tool, "the link to " + machine + " was lost before " + tool + " there ended",
                 ERROR_UNEXP_NET_ERR);
        return MvExitStatus(ERROR_UNEXP_NET_ERR);
    }
    if ((run.exitStatus == 127 || run.exitStatus == 126) && run.out.empty()) {
        // The far shell found no such program for that login.
        passOn(stderr, run.err);
        tell(tool, std::string(tool) + " cannot be run on " + machine + " for that login",
             ERROR_FILE_NOT_FOUND);
        return MvExitStatus(ERROR_FILE_NOT_FOUND);
    }
    out.show(texts.connected, machine.c_str());
    passOn(stdout, run.out);
    passOn(stderr, run.err);
    if (run.errDropped != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %zu more bytes of messages from %s were left out\n", tool,
                     run.errDropped, machine.c_str());
    }
    return told != 0 ? MvExitStatus(told) : run.exitStatus;
}

} // namespace mvtools
