// CCommandTool: the common parse, open and execute shapes and the program entry.
#include "tools/console/command_tool.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "basekit.h"
#include "platform/ascii.h"
#include "tools/console/far_run.h"

namespace mvtools {

namespace {

// Exit code of a routine that failed without an error code of its own: a
// script must not read it as success.
constexpr DWORD kFailureWithoutCode = 1;

} // namespace

// Releases in reverse order what OpenServer acquired. Each part has its own mark, so a tool that
// opened nothing, or stopped after the server, gives back just what it holds.
CCommandTool::~CCommandTool() {
    if (domainsStarted_)
        TermDomainManager();
    if (server_ != nullptr)
        CloseMailServer(server_);
}

// Replaces %1 to %3 in one pass over the stored text, so a "%2" inside an insert is printed as it
// stands. Any other "%" is kept, and no newline is added. An unknown id or a missing insert
// throws, which RunTool turns into exit status 1.
void CCommandTool::ShowMessage(unsigned id, const char* insert1, const char* insert2,
                               const char* insert3) const {
    std::string stored = texts_.text(id);
    if (stored.empty())
        throw std::logic_error("no text " + std::to_string(id));
    const char* inserts[] = {insert1, insert2, insert3};
    std::string out;
    for (size_t i = 0; i < stored.size(); ++i) {
        // The zero byte stands in past the end, so a "%" that closes the text is copied like any
        // other character.
        char next = i + 1 < stored.size() ? stored[i + 1] : '\0';
        if (stored[i] != '%' || next < '1' || next > '3') {
            out += stored[i];
            continue;
        }
        const char* insert = inserts[next - '1'];
        if (insert == nullptr)
            throw std::logic_error("text " + std::to_string(id) + " lacks an insert");
        out += insert;
        ++i;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// Takes options in any order but exactly one operation. A false return comes after a message,
// except for an empty command line, where the usage RunTool prints is all the user sees.
bool CCommandTool::ParseCommon(int argc, char** argv, std::span<const OperationOption> options) {
    Arguments args(argc, argv);
    if (args.empty())
        return false;
    // Zero means that nothing is chosen yet, so no entry of options may use 0 as its operation.
    // Repeating the same operation is refused too.
    auto choose = [&](int operation) {
        if (operation_ != 0) {
            ShowMessage(kOneOperation);
            return false;
        }
        operation_ = operation;
        return true;
    };
    std::string arg;
    while (args.next(arg)) {
        auto is = [&](const char* option) { return mv::ascii::equalsNoCase(arg, option); };
        if (is("-machine")) {
            // Noted before the operand is taken, while the last index is still that of "-machine"
            // itself; farArguments needs it to build the far command line. When the option is
            // repeated, each place is noted and the last name wins.
            machineAt_.push_back(args.lastIndex());
            if (!args.next(machine_)) {
                ShowMessage(kNoMachine);
                return false;
            }
            continue;
        }
        if (is(kHexSecretsOption)) {
            hexSecrets_ = true;
            continue;
        }
        if (is("-version")) {
            if (!choose(kVersionOperation))
                return false;
            continue;
        }
        const OperationOption* found = nullptr;
        if (!arg.empty() && arg[0] == '-')
            for (const OperationOption& o : options)
                if (is(o.name))
                    found = &o;
        if (found == nullptr) {
            ShowMessage(kInvalidArgument, arg.c_str());
            return false;
        }
        // TakeOperands reads from the same args, so the loop goes on behind the operands it
        // consumed. It is not called when a second operation was refused.
        if (!choose(found->operation) || !TakeOperands(found->operation, args))
            return false;
    }
    // Reached by a line such as "-machine far", which is well formed but asks for nothing.
    if (operation_ == 0) {
        ShowMessage(kNoOperation);
        return false;
    }
    return true;
}

// Uses hexSecrets_ as it stands at the call, so the hex option works only when it comes before the
// operation that reads the secret. The mark set on failure makes RunTool exit with
// ERROR_HANDLE_EOF and skip the usage.
bool CCommandTool::ReadSecret(std::string& value) {
    if (!readSecret(toolName_, hexSecrets_, &value)) {
        secretMissing_ = true;
        return false;
    }
    return true;
}

// Returns 0 or an error code. When the domain manager fails to start, server_ stays set and the
// destructor closes it.
DWORD CCommandTool::OpenServer() {
    if (operation_ == kVersionOperation)
        return 0;
    DWORD error = 0;
    server_ = openServer(*this, machine_, kConnectFailed, kConnected, &error);
    if (server_ == nullptr)
        return error;
    domainsStarted_ = startManager(
        *this, InitDomainManager, [] { TermDomainManager(); }, kDomainFailed, kDomainVersion,
        machine_, domainBlock_, &error);
    return domainsStarted_ ? 0 : error;
}

DWORD CCommandTool::Finish(bool ok) const {
    // Read before any message is shown, because output may change the last error. A failure with
    // code 5, for example, is reported as "5" and returned as 5.
    DWORD error = ok ? 0 : GetLastError();
    if (ok) {
        ShowMessage(kDone);
        return 0;
    }
    if (error == 0) {
        ShowMessage(kFailedWithoutCode);
        return kFailureWithoutCode;
    }
    ShowMessage(kFailedWithCode, std::to_string(error).c_str());
    return error;
}

DWORD CCommandTool::Execute() {
    // RunOperation reports failure as false with its reason in the last error, which Finish picks
    // up straight away. The version goes the same way and so also ends with the kDone text.
    return Finish(operation_ == kVersionOperation ? ShowVersion() : RunOperation());
}

bool CCommandTool::ShowVersion() const {
    char version[80] = "";
    GetProductVersionString(nullptr, version, sizeof version);
    ShowMessage(kVersion, version);
    return true;
}

// Parses first, so a bad command line is refused before any connection, then either hands the
// whole command to the far machine or opens the target and executes here. What was opened is
// released by the tool's destructor, not here.
int RunTool(CCommandTool& tool, const char* name, int argc, char** argv) {
    try {
        tool.toolName_ = name;
        if (!tool.ParseArguments(argc, argv)) {
            if (tool.secretMissing_)
                return exitStatus(name, ERROR_HANDLE_EOF);
            const char* program = programName(argc, argv, name);
            tool.ShowMessage(kUsage, program);
            tool.ShowMessage(kUsageMore, program);
            return exitStatus(name, ERROR_INVALID_PARAMETER);
        }
        // The version is answered here even when a machine was named.
        if (tool.operation_ != kVersionOperation && isFarMachine(tool.machine_)) {
            // A secret one line cannot carry goes in hex, the far tool told so first.
            bool secret = tool.secretAt_ >= 0;
            bool hex = secret && (tool.hexSecrets_ || !lineCarries(tool.secret_));
            std::vector<std::string> args =
                farArguments(argc, argv, tool.machineAt_, tool.secretAt_);
            // An option the user gave is already among the arguments, so it is added only when
            // this code chose hex. It goes first because the far parser must meet it before it
            // reads the secret.
            if (hex && !tool.hexSecrets_)
                args.insert(args.begin(), kHexSecretsOption);
            // The secret travels as a line of input rather than among the arguments, and the
            // newline ends that line. Without a secret the input is empty.
            return runOnMachine(tool, {kConnected, kConnectFailed}, name, tool.machine_, args,
                                tool.ChangesServer(),
                                secret ? secretLine(tool.secret_, hex) + "\n" : std::string());
        }
        // A code other than 0 skips Execute and becomes the exit status itself.
        DWORD code = tool.OpenTarget();
        if (code == 0)
            code = tool.Execute();
        return exitStatus(name, code);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

} // namespace mvtools
