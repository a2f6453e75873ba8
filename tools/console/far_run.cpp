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

// A line of this run's own, in the form of the tools' failures.
void tell(const char* tool, DWORD code, const std::string& what) {
    std::string words = MvErrorText(code) != nullptr ? MvErrorText(code) : "";
    if (!words.empty() && words.back() == '.')
        words.pop_back();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: error %lu: %s%s%s\n", tool, static_cast<unsigned long>(code),
                 words.c_str(), words.empty() ? "" : ": ", what.c_str());
    std::fflush(stderr);
}

} // namespace

bool isFarMachine(const std::string& machine) {
    return !machine.empty() && !MvIsLocalMachine(machine.c_str());
}

std::vector<std::string> farArguments(int argc, char** argv, const std::vector<int>& machineAt,
                                      int secretAt) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::find(machineAt.begin(), machineAt.end(), i) != machineAt.end()) {
            ++i; // and its name
            continue;
        }
        args.emplace_back(i == secretAt ? "-" : argv[i]);
    }
    return args;
}

int runOnMachine(const MessageSink& out, const FarTexts& texts, const char* tool,
                 const std::string& machine, const std::vector<std::string>& args, bool changes,
                 const std::string& input) {
    std::vector<std::string> words = {tool};
    words.insert(words.end(), args.begin(), args.end());
    MvRemoteRun run;
    LONG rc = MvRemoteMarkedProgram(machine.c_str(), words, input, kFarOutLimit, &run);
    // ssh's 255 before the far shell began: nothing ran there, whatever ssh
    // said (name, connection, key exchange, log-on, its own options).
    if (rc == ERROR_BAD_NETPATH ||
        (rc == ERROR_SUCCESS && !run.started && run.exitStatus == 255 && run.out.empty())) {
        passOn(stderr, run.err);
        out.showError(texts.connectFailed, machine.c_str(), ERROR_BAD_NETPATH);
        tell(tool, ERROR_BAD_NETPATH, "cannot reach " + machine);
        return MvExitStatus(ERROR_BAD_NETPATH);
    }
    // The far program's own status, told by the far shell after its whole
    // output or, from a far shell that marked nothing, ssh's status other
    // than its own 255. Once the far shell began, only its mark tells that
    // the output came whole.
    int status = run.farStatus;
    if (status < 0 && !run.started && rc == ERROR_SUCCESS && run.exitStatus != 255)
        status = run.exitStatus;
    if (status < 0) {
        if (run.heard) {
            // Whatever came of it is shown; how it ended is not known.
            if (!run.out.empty())
                out.show(texts.connected, machine.c_str());
            passOn(stdout, run.out);
        }
        passOn(stderr, run.err);
        if (changes)
            tell(tool, ERROR_UNEXP_NET_ERR,
                 "the link to " + machine + " was lost before " + tool +
                     " there told how it ended: the change may have been made there; look "
                     "before running it again");
        else
            tell(tool, ERROR_UNEXP_NET_ERR,
                 "the link to " + machine + " was lost before " + tool + " there ended");
        return MvExitStatus(ERROR_UNEXP_NET_ERR);
    }
    if ((status == 127 || status == 126) && run.out.empty()) {
        // The far shell found no such program for that login.
        passOn(stderr, run.err);
        tell(tool, ERROR_FILE_NOT_FOUND,
             std::string(tool) + " cannot be run on " + machine + " for that login");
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
    return status;
}

} // namespace mvtools
