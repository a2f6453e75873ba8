// alias: lists, adds and removes entries of an installation's alias table.
//
// A change goes through Helmhub's one-entry changes: one hive transaction
// each, so that runs of this tool (or the console) at the same time take
// turns on the table and none loses another's entry, and a change costs
// what it changes, not a rewrite of the whole table.
#include <cstdio>
#include <string>
#include <vector>

#include "basekit.h"
#include "helmhub.h"
#include "platform/boundary.h"
#include "platform/ascii.h"
#include "tools/console/console_messages.h"
#include "tools/console/far_run.h"
#include "tools/console/tool_base.h"
#include "program_help.h"

namespace {

// The ids of the texts below.
enum Text : unsigned {
    kNoMachine = 11,
    kCannotConnect = 12,
    kConnected = 13,
    kOneOperation = 14,
    kNoMapFrom = 15,
    kCannotCreate = 26,
    kCannotDelete = 28,
    kLine = 41,
    kUsage = 42,
    kNoAliases = 47,
    kSaveFailed = 48,
    kNoMapTo = 49,
    kAlreadyThere = 50,
    kNoSuchEntry = 51,
    kHeading = 52,
    kDone = 53,
    kBadAlias = 54,
    kBadTarget = 55,
    kReadFailed = 56,
};

const mvtools::MessageText kMessages[] = {
    {mvtools::kVersionText, "Version %1"},
    {kNoMachine, "You must specify a machine name."},
    {kCannotConnect, "Cannot connect to %1\nError %2"},
    {kConnected, "Successfully connected to %1"},
    {kOneOperation, "You must specify one and only one of: -version -list -create -delete"},
    {kNoMapFrom, "You must specify a Map_From name"},
    {kNoMapTo, "You must specify a Map_To name"},
    {kCannotCreate, "Cannot create alias"},
    {kCannotDelete, "Cannot delete alias\n"},
    {kLine, "%1"},
    {kUsage, "Usage:\n%1 -version\n%1 [-machine \\\\Name] -list \n%1 [-machine \\\\Name] -create "
             "Map_From[@Domain] Map_To[@Domain]\n%1 [-machine \\\\Name] -delete Map_From[@Domain] "
             "Map_To[@Domain]\n\nExample: %1 -create test@example.com testers@example.com"},
    {kNoAliases, "\nNo aliases found!\n"},
    {kSaveFailed, "Error saving alias table: %1"},
    {kAlreadyThere, "There is already an alias for %1"},
    {kNoSuchEntry, "There is not entry for Map From: %1  Map To: %2"},
    {kHeading, "Map From                             Map To\n"
               "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-"},
    {kDone, "\nMapwright: Operation performed successfully"},
    {kBadAlias, "The alias is invalid"},
    {kBadTarget, "Invalid email address"},
    {kReadFailed, "Error reading alias table: %1"},
};

const mvtools::ConsoleMessages kOut(kMessages);

constexpr const char* kTool = "alias";

enum class Operation { None, Version, Create, Delete, List };

struct CommandLine {
    Operation operation = Operation::None;
    std::string machine, from, to;
    std::vector<int> machineAt; // argv indexes of the "-machine" options
};

bool parse(int argc, char** argv, CommandLine& line) {
    if (argc < 2)
        return false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto is = [&](const char* option) { return mv::ascii::equalsNoCase(arg, option); };
        Operation chosen = is("-version")  ? Operation::Version
                           : is("-list")   ? Operation::List
                           : is("-create") ? Operation::Create
                           : is("-delete") ? Operation::Delete
                                           : Operation::None;
        if (is("-machine")) {
            line.machineAt.push_back(i);
            if (++i >= argc) {
                kOut.print(kNoMachine);
                return false;
            }
            line.machine = argv[i];
            continue;
        }
        // Stray words and options this tool does not know are passed over.
        if (chosen == Operation::None)
            continue;
        if (line.operation != Operation::None) {
            kOut.print(kOneOperation);
            return false;
        }
        line.operation = chosen;
        if (chosen != Operation::Create && chosen != Operation::Delete)
            continue;
        if (++i >= argc) {
            kOut.print(kNoMapFrom);
            return false;
        }
        line.from = argv[i];
        if (++i >= argc) {
            kOut.print(kNoMapTo);
            return false;
        }
        line.to = argv[i];
    }
    if (line.operation == Operation::None) {
        kOut.print(kOneOperation);
        return false;
    }
    return true;
}

// Whether text can be one side of an entry, by the console editor's rule
// (the address scan takes all of it; an alias may end in a "*" mask) and
// within an address's limits: no control byte, no "/" or backslash (a local part
// here may name a mailbox folder), at most BK_MAX_ADDRESS octets. A text
// that does not fit is refused, never cut: a cut one names another address.
bool usableAddress(const std::string& text, bool isAlias) {
    if (text.empty() || !IsAddressWithinLimits(text.c_str(), static_cast<DWORD>(text.size())) ||
        text.find_first_of("/\\") != std::string::npos)
        return false;
    size_t at = static_cast<size_t>(SkipAddress(text.c_str()) - text.c_str());
    return at == text.size() || (isAlias && text[at] == '*');
}

// The change's outcome: false after its message. A change writes only its
// entry (and, for a removal, the ones after it) in one hive transaction, so
// that runs of this tool or the console at the same time take turns.
bool changed(BOOL ok, const CommandLine& line) {
    if (ok)
        return true;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS)
        kOut.print(kAlreadyThere, line.from.c_str());
    else if (error == ERROR_FILE_NOT_FOUND)
        kOut.print(kNoSuchEntry, line.from.c_str(), line.to.c_str());
    else
        kOut.print(kSaveFailed, kOut.errorInsert(error).c_str());
    return mv::fail(error);
}

bool create(ServerHandle* server, const CommandLine& line) {
    if (!usableAddress(line.from, true) || !usableAddress(line.to, false)) {
        kOut.print(usableAddress(line.from, true) ? kBadTarget : kBadAlias);
        return mv::fail(ERROR_INVALID_PARAMETER);
    }
    return changed(AddAliasMapping(server, line.from.c_str(), line.to.c_str()), line);
}

bool remove(ServerHandle* server, const CommandLine& line) {
    return changed(RemoveAliasMapping(server, line.from.c_str(), line.to.c_str()), line);
}

// A table that cannot be read (a busy hive, a lost link) is an error, never
// shown as empty or as the part read before the failure.
bool list(ServerHandle* server) {
    SetLastError(ERROR_SUCCESS);
    AliasMappingNode* table = LoadAliasMapping(server);
    if (table == nullptr && GetLastError() != ERROR_SUCCESS) {
        DWORD error = GetLastError();
        kOut.print(kReadFailed, kOut.errorInsert(error).c_str());
        return mv::fail(error);
    }
    if (table == nullptr)
        kOut.print(kNoAliases);
    kOut.print(kHeading);
    for (const AliasMappingNode* node = table; node != nullptr; node = node->Next) {
        char row[2 * MV_ALIAS_SIZE + 8];
        std::snprintf(row, sizeof row, "%-35.70s  %s", node->Alias, node->MappedTo);
        kOut.print(kLine, row);
    }
    FreeAliasMapping(table);
    return true;
}

DWORD run(int argc, char** argv, int* farStatus) {
    CommandLine line;
    if (!parse(argc, argv, line)) {
        kOut.print(kUsage, mvtools::programName(argc, argv, kTool));
        return ERROR_INVALID_PARAMETER;
    }
    if (line.operation == Operation::Version) {
        kOut.printVersion();
        return 0;
    }
    if (mvtools::isFarMachine(line.machine)) {
        *farStatus = mvtools::runOnMachine(kOut, {kConnected, kCannotConnect}, kTool, line.machine,
                                           mvtools::farArguments(argc, argv, line.machineAt),
                                           line.operation != Operation::List);
        return 0;
    }
    DWORD result = 0;
    ServerHandle* server =
        mvtools::openServer(kOut, line.machine, kCannotConnect, kConnected, &result);
    if (server == nullptr)
        return result;
    bool ok = line.operation == Operation::Create   ? create(server, line)
              : line.operation == Operation::Delete ? remove(server, line)
                                                    : list(server);
    if (ok) {
        kOut.print(kDone);
    } else {
        result = GetLastError();
        if (result == ERROR_SUCCESS)
            result = ERROR_GEN_FAILURE;
        if (line.operation != Operation::List)
            kOut.print(line.operation == Operation::Create ? kCannotCreate : kCannotDelete);
    }
    CloseMailServer(server);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (mvhelp::PrintIfAsked(argc, argv))
        return 0;
    int farStatus = -1;
    DWORD result = run(argc, argv, &farStatus);
    return farStatus >= 0 ? farStatus : mvtools::exitStatus(kTool, result);
}
