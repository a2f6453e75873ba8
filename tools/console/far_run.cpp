// A console tool's command run once on the machine it names, over ssh.
#include "tools/console/far_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/error_text.h"
#include "platform/fd_io.h"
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

// Messages for stderr, ending a last line (a banner's) that lacks its end.
void passOnLines(const std::string& text) {
    passOn(stderr, text);
    if (!text.empty() && text.back() != '\n')
        passOn(stderr, "\n");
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

bool lineCarries(const std::string& secret) {
    return secret.find('\n') == std::string::npos && (secret.empty() || secret.back() != '\r');
}

std::string secretLine(const std::string& secret, bool hex) {
    if (!hex)
        return secret;
    static const char digits[] = "0123456789abcdef";
    std::string line;
    for (unsigned char c : secret) {
        line += digits[c >> 4];
        line += digits[c & 15];
    }
    return line;
}

bool readSecret(const char* tool, bool hex, std::string* secret) {
    std::string line;
    bool ok = MvReadWholeLine(0, &line);
    if (ok && hex) {
        auto value = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        std::string text;
        ok = line.size() % 2 == 0;
        for (size_t i = 0; ok && i < line.size(); i += 2) {
            int high = value(line[i]), low = value(line[i + 1]);
            ok = high >= 0 && low >= 0;
            text += static_cast<char>(high * 16 + low);
        }
        std::fill(line.begin(), line.end(), '\0');
        line = std::move(text);
    }
    if (!ok) {
        std::fill(line.begin(), line.end(), '\0');
        tell(tool, ERROR_HANDLE_EOF,
             "no whole line came on standard input for the password; nothing was changed");
        return false;
    }
    *secret = std::move(line);
    return true;
}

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
    passOnLines(run.sshSaid);
    // Nothing ran there only where that is known: ssh did not start, or its
    // own log shows it ended (or was ended) before it sent the command (name,
    // connection, key exchange, host key, log-on, its own options).
    if (rc == ERROR_BAD_NETPATH ||
        (!run.started && run.sshLogRead && !run.commandSent && run.out.empty() &&
         (rc != ERROR_SUCCESS || run.exitStatus == 255))) {
        passOnLines(run.err);
        out.showError(texts.connectFailed, machine.c_str(), ERROR_BAD_NETPATH);
        tell(tool, ERROR_BAD_NETPATH, "cannot reach " + machine);
        return MvExitStatus(ERROR_BAD_NETPATH);
    }
    // ssh ended in order with a status of the far log-on's and all it wrote,
    // but no start line: what ran there was not the far shell's line as sent,
    // and its status is not the far tool's.
    if (!run.started && rc == ERROR_SUCCESS && run.exitStatus != 255) {
        passOnLines(run.out);
        passOnLines(run.err);
        passOnLines(run.outAfter);
        tell(tool, ERROR_NOT_SUPPORTED,
             "the log-on on " + machine +
                 " did not run the command as sent (a ForceCommand, or a login shell that is not "
                 "a POSIX shell)" +
                 (changes ? ": the change may have been made there in part or whole; look "
                            "before running it again"
                          : std::string()));
        return MvExitStatus(ERROR_NOT_SUPPORTED);
    }
    // The far program's own status, told by the far shell after its whole
    // output: only its end line, after its start line, tells that.
    int status = run.farStatus;
    if (status < 0) {
        if (run.heard) {
            // Whatever came of it is shown; how it ended is not known.
            if (!run.out.empty())
                out.show(texts.connected, machine.c_str());
            passOn(stdout, run.out);
        }
        passOnLines(run.err);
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
        passOnLines(run.err);
        tell(tool, ERROR_FILE_NOT_FOUND,
             std::string(tool) + " cannot be run on " + machine + " for that login");
        return MvExitStatus(ERROR_FILE_NOT_FOUND);
    }
    out.show(texts.connected, machine.c_str());
    passOn(stdout, run.out);
    passOn(stderr, run.err);
    // Written there after the far tool ended (a log-on's wrapper): not the
    // tool's output.
    passOnLines(run.outAfter);
    if (run.errDropped != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %zu more bytes of messages from %s were left out\n", tool,
                     run.errDropped, machine.c_str());
    }
    return status;
}

} // namespace mvtools
