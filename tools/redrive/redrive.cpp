// Redrive: asks the delivery agent to retry the queues of the given domains now.
#include <cstdio>
#include <string>
#include <vector>

#include "helmhub.h"
#include "platform/ascii.h"
#include "postkit_requests.h"
#include "tools/console/console_messages.h"
#include "tools/console/tool_base.h"
#include "program_help.h"

namespace {

// The ids of the texts below.
enum Text : unsigned {
    kUnrecognised = 1,
    kNoMachine = 11,
    kCannotConnect = 12,
    kConnected = 13,
    kUsage = 42,
    kCannotRetry = 43,
};

// The %1 and %2 marks are filled from the arguments of print in order. The version text uses the
// shared id, which is how printVersion can find it.
const mvtools::MessageText kMessages[] = {
    {kUnrecognised, "Unrecognised argument: %1"},
    {mvtools::kVersionText, "Version %1"},
    {kNoMachine, "You must specify a machine name."},
    {kCannotConnect, "Cannot connect to %1\nError %2"},
    {kConnected, "Successfully connected to %1"},
    {kUsage, "Usage:\n%1 -version\n%1 [-machine \\\\Name] domain domain ..."},
    {kCannotRetry, "Could not initiate retry on %1.\nError %2"},
};

const mvtools::ConsoleMessages kOut(kMessages);

constexpr const char* kTool = "Redrive";
constexpr size_t kMaxDomains = 127; // further domain arguments are not passed on

// Filled by parse and used by run. The domain pointers refer to argv itself, so they are good only
// as long as argv is.
struct CommandLine {
    bool version = false;
    std::string machine;
    std::vector<const char*> domains;
};

// Reads options up to the first argument without a leading dash; everything after that is a
// domain, even "-version". False makes run print the usage. An empty domain list still returns
// true and is refused by run.
bool parse(int argc, char** argv, CommandLine& line) {
    if (argc < 2)
        return false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (mv::ascii::equalsNoCase(argv[i], "-version")) {
            line.version = true;
        } else if (mv::ascii::equalsNoCase(argv[i], "-machine")) {
            if (++i >= argc) {
                kOut.print(kNoMachine);
                return false;
            }
            line.machine = argv[i];
        } else {
            kOut.print(kUnrecognised, argv[i]);
            return false;
        }
    }
    // Names past the limit are neither checked nor reported: of 200 names, the first 127 are kept.
    for (; i < argc && line.domains.size() < kMaxDomains; ++i) {
        // The agent would skip such a name without a word: refuse it here.
        if (!IsValidRetryName(argv[i])) {
            kOut.print(kUnrecognised, argv[i]);
            return false;
        }
        line.domains.push_back(argv[i]);
    }
    return true;
}

DWORD run(int argc, char** argv) {
    CommandLine line;
    const char* program = mvtools::programName(argc, argv, kTool);
    if (!parse(argc, argv, line)) {
        kOut.print(kUsage, program);
        return ERROR_INVALID_PARAMETER;
    }
    // A lone -version prints the version and then falls into the usage branch below, ending with
    // 87.
    if (line.version)
        kOut.printVersion();
    if (line.domains.empty()) {
        kOut.print(kUsage, program);
        return ERROR_INVALID_PARAMETER;
    }
    DWORD result = 0;
    ServerHandle* server =
        mvtools::openServer(kOut, line.machine, kCannotConnect, kConnected, &result);
    if (server == nullptr)
        return result;
    std::string shown = line.machine.empty() ? "this machine" : line.machine;
    // InitiateRetry gets no count, so a null pointer ends the list. It is added only after the
    // empty() test, which it would otherwise defeat.
    line.domains.push_back(nullptr);
    if (!InitiateRetry(server, line.domains.data())) {
        // Read at once, because printing or closing the server could replace the last error.
        result = GetLastError();
        kOut.printError(kCannotRetry, shown.c_str(), result);
    }
    CloseMailServer(server);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (mvhelp::PrintIfAsked(argc, argv))
        return 0;
    return mvtools::exitStatus(kTool, run(argc, argv));
}
