// The line under the dial-up manager: pppd peers dialled, watched and hung
// up through the commands of the agent's settings.
#include "services/outbearer/remote/dialup.h"
#include "services/outbearer/service.h"
#include "services/outbearer/text_file.h"
#include "services/outbearer/shell_command.h"
#include "postkit_requests.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "services/framework/command_template.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

// Limit for one link command, in milliseconds. The time-out text in runLinkCommand spells out the
// same 60 seconds, so the two must change together.
constexpr int64_t kCommandTimeoutMs = 60000;
// Guards runDirectory: SetPppRunDirectory replaces the string under it and pidFileStatus copies it
// under it.
std::mutex runDirectoryLock;
std::string runDirectory = "/run";

// Copies the allocated property into a string and frees it here, so callers own nothing. Only a
// null result brings in the fallback (or an empty string when that is null too); a non-null empty
// value stays empty.
std::string setting(ServerHandle* server, const char* name, const char* fallback) {
    char* value = GetAllocatedStringProperty(server, kServiceName, name);
    if (value == nullptr)
        return fallback != nullptr ? fallback : "";
    std::string text = value;
    GlobalFree(value);
    return text;
}

// A link command built from its setting: the line, or why it was refused.
struct LinkCommand {
    // Empty after a refusal, which runLinkCommand takes as the sign not to run anything; Refusal
    // then holds the text to show.
    std::string Line;
    std::string Refusal;
};

// %e the entry, %u the user name, both quoted; %% a percent sign.
LinkCommand expandLinkCommand(const char* setting, const std::string& command,
                              const std::string& entry, const std::string& user) {
    LinkCommand built;
    std::string refusal;
    built.Line = ExpandCommandTemplate(command.c_str(), {{'e', entry}, {'u', user}}, &refusal);
    if (built.Line.empty())
        built.Refusal = TemplateRefusalText(setting, refusal);
    return built;
}

// Runs the command with its output in a private file; the last line of the
// output comes back as the text.
bool runLinkCommand(const LinkCommand& command, const std::string* input, ShellResult* result,
                    std::string* lastLine) {
    lastLine->clear();
    if (command.Line.empty()) { // a template refused, never an empty command run
        // Gives DialLink and HangUpLink an errno to convert, just as for a command that could not
        // be started.
        result->Error = EINVAL;
        *lastLine = command.Refusal;
        return false;
    }
    // A missing temporary file does not stop the command: it runs with descriptor -1, and only its
    // output text is lost.
    HANDLE file = OpenTempFile("DLP");
    int fd = file == INVALID_HANDLE_VALUE ? -1 : BK_FD_FROM_HANDLE(file);
    bool ran = DialupCommandRunner()(command.Line, input, fd, kCommandTimeoutMs, result);
    // The command wrote through the same open file, so the offset stands behind its output and
    // must go back to 0 before reading.
    if (fd >= 0) {
        ::lseek(fd, 0, SEEK_SET);
        TextReader in(fd);
        std::string line;
        while (in.readLine(line, 1024)) {
            // Line ends go first so that blank lines count as empty: an output of "failed"
            // followed by two newlines still yields "failed".
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            if (!line.empty())
                *lastLine = line;
        }
        ::close(fd);
    }
    // These texts replace whatever the command printed, since the output of a command that did not
    // finish does not explain the failure.
    if (!ran)
        *lastLine = std::strerror(result->Error);
    else if (result->TimedOut)
        *lastLine = "The command did not end within 60 seconds.";
    return ran;
}

// The built-in status: pppd's pid file for the link name, holding the pid
// and, once the link is up, the interface.
DWORD pidFileStatus(const std::string& entry, DWORD* state) {
    std::string directory;
    {
        std::lock_guard guard(runDirectoryLock);
        directory = runDirectory;
    }
    // The entry becomes part of a file name, and a slash in it would lead the path out of the
    // directory.
    if (entry.empty() || entry.find('/') != std::string::npos)
        return kLinkGone;
    int fd = ::open((directory + "/ppp-" + entry + ".pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kLinkGone;
    TextReader in(fd);
    std::string pidLine, interfaceLine;
    in.readLine(pidLine, 64);
    in.readLine(interfaceLine, 64);
    ::close(fd);
    long pid = std::strtol(pidLine.c_str(), nullptr, 10);
    // Signal 0 only probes for the process, and EPERM means it exists under another user. The pid
    // must be positive first, because kill addresses whole process groups for 0 and negative
    // numbers; a line without a number parses as 0 and ends here too.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return kLinkGone;
    while (!interfaceLine.empty() && std::strchr(" \t\r\n", interfaceLine.back()) != nullptr)
        interfaceLine.pop_back();
    *state = kLinkDown;
    // No interface line yet means that pppd runs but the link is still down. The name is about to
    // become a path component, so a slash or a leading dot also leaves it at down.
    if (interfaceLine.empty() || interfaceLine.find('/') != std::string::npos ||
        interfaceLine[0] == '.')
        return 0;
    int flagsFd = ::open(("/sys/class/net/" + interfaceLine + "/flags").c_str(), O_RDONLY);
    if (flagsFd < 0)
        return 0;
    char text[32] = "";
    ssize_t n = ::read(flagsFd, text, sizeof text - 1);
    ::close(flagsFd);
    // The kernel writes the interface flags in hex, and bit 0 is IFF_UP: 0x1091 counts as up,
    // 0x1090 as down.
    if (n > 0 && (std::strtoul(text, nullptr, 16) & 1u) != 0)
        *state = kLinkUp;
    return 0;
}

} // namespace

void SetPppRunDirectory(const std::string& directory) {
    std::lock_guard guard(runDirectoryLock);
    runDirectory = directory.empty() ? "/run" : directory;
}

// The leading :: picks the global function of the same name; an unqualified call would find only
// this one.
bool IsDialCommandAvailable(ServerHandle* server, std::string* name) {
    char word[MAX_PATH] = "";
    bool available = ::IsDialCommandAvailable(server, word, sizeof word) != FALSE;
    *name = word;
    return available;
}

DWORD DialLink(ServerHandle* server, const std::string& entry, const std::string& user,
               const char* password, std::string* text) {
    LinkCommand command = expandLinkCommand(
        "DialupDialCommand", setting(server, "DialupDialCommand", "pon %e"), entry, user);
    ShellResult result;
    // The password goes to the command's input only: never its arguments,
    // its environment or a log.
    std::string input;
    size_t length = std::strlen(password);
    // Growing the string later could move it and leave an unwiped copy of the password in freed
    // memory.
    input.reserve(length + 1); // one buffer, wiped below
    input.append(password, length);
    input += '\n';
    bool ran = runLinkCommand(command, &input, &result, text);
    // Wiped before the first return, so that failures clear it too; unlike memset, this call is
    // not optimised away.
    explicit_bzero(input.data(), input.size());
    if (!ran)
        return static_cast<DWORD>(result.Error != 0 ? Win32FromErrno(result.Error) : 31);
    // By shell convention 126 means found but not executable and 127 means not found; both are
    // reported as a missing dial command.
    if (result.ExitStatus == 126 || result.ExitStatus == 127)
        return ERROR_FILE_NOT_FOUND;
    if (result.ExitStatus != 0) {
        if (text->empty())
            *text = "The dial command failed with exit status " +
                    std::to_string(result.ExitStatus) + ".";
        return ERROR_GEN_FAILURE;
    }
    return 0;
}

// A configured status command answers by exit status alone: 0 is up, 1 is gone, anything else is
// an error. Only the pid file check can report kLinkDown.
DWORD GetLinkStatus(ServerHandle* server, const std::string& entry, DWORD* state,
                    std::string* text) {
    text->clear();
    *state = 0;
    std::string configured = setting(server, "DialupStatusCommand", nullptr);
    if (configured.empty())
        return pidFileStatus(entry, state);
    ShellResult result;
    // The return value is not needed, because Started, TimedOut and ExitStatus tell the cases
    // apart below.
    runLinkCommand(expandLinkCommand("DialupStatusCommand", configured, entry,
                                     setting(server, "DialupUserName", "")),
                   nullptr, &result, text);
    if (result.Started && !result.TimedOut && result.ExitStatus == 0) {
        *state = kLinkUp;
        return 0;
    }
    if (result.Started && !result.TimedOut && result.ExitStatus == 1)
        return kLinkGone;
    if (text->empty())
        *text =
            "The status command failed with exit status " + std::to_string(result.ExitStatus) + ".";
    return ERROR_GEN_FAILURE;
}

DWORD HangUpLink(ServerHandle* server, const std::string& entry, std::string* text) {
    LinkCommand command =
        expandLinkCommand("DialupHangUpCommand", setting(server, "DialupHangUpCommand", "poff %e"),
                          entry, setting(server, "DialupUserName", ""));
    ShellResult result;
    if (!runLinkCommand(command, nullptr, &result, text))
        return static_cast<DWORD>(Win32FromErrno(result.Error));
    // The command's own last line is kept when there is one; the exit status is spelled out only
    // for a silent failure.
    if (result.TimedOut || result.ExitStatus != 0) {
        if (text->empty())
            *text = "The hang-up command failed with exit status " +
                    std::to_string(result.ExitStatus) + ".";
        return ERROR_GEN_FAILURE;
    }
    return 0;
}

} // namespace outbearer
