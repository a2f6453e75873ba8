// Control codes 130 and 131: the connection dump "imapdump.txt", and the delayed crash.
#include "services/foldergate/imap_session.h"
#include "services/foldergate/lock_trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "platform/root.h"
#include "services/framework/service_shell.h"

namespace foldergate {

namespace {

// The state is used directly as the table index, so the order of the names must follow the numeric
// values of the states. With five names, 4 gives "WritingResponse" and 5 or more gives "?"; DWORD
// is unsigned, so no lower bound is needed.
const char* ioStateName(DWORD state) {
    static const char* const names[] = {"Started", "ReadingRequest", "WritingMoreDataResponse",
                                        "WritingTooLongResponse", "WritingResponse"};
    return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

// Returns a string rather than a pointer because a value outside the table is formatted as its
// number: 12 gives "ContinueSendingFetchResp", while 0 and 13 come out as "0" and "13".
std::string protocolStateName(DWORD state) {
    static const char* const names[] = {"",
                                        "AfterGreeting",
                                        "AwaitingNonAuthCmds",
                                        "AwaitingChallengeCompletion",
                                        "AwaitingChallengeResponse",
                                        "AwaitingNonAuthResponseCompletion",
                                        "AwaitingAuthCmds",
                                        "",
                                        "AfterSelectResponse",
                                        "AwaitingSelectedCmds",
                                        "AwaitingSelectedResponseCompletion",
                                        "AwaitingLogoutResponseCompletion",
                                        "ContinueSendingFetchResp"};
    if (state >= 1 && state < sizeof names / sizeof names[0])
        return names[state];
    return std::to_string(state);
}

// Carried through ForEachSession to each dumpRow call. Now is read once before the walk, so all
// rows measure idle time against the same moment.
struct DumpContext {
    FILE* File;
    uint64_t Now;
    int Rows;
};

void dumpRow(ImapSession* session, void* context) {
    auto* dump = static_cast<DumpContext*>(context);
    bool running, ended;
    int outstanding;
    {
        // The three flags are copied together so that they agree with each other. The lock must be
        // released before WakeSession below, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(session->StrandLock);
        running = session->Running;
        ended = session->Ended;
        outstanding = session->Outstanding;
    }
    std::string user, command;
    {
        // The session's strand may replace these strings while another thread dumps them, so they
        // are copied under InfoLock and printed from the copies.
        std::lock_guard<std::mutex> guard(session->InfoLock);
        user = session->InfoUser;
        command = session->InfoCommand.empty() ? "?" : session->InfoCommand;
    }
    uint64_t last = session->LastActive.load();
    // A session active after Now was read has a later LastActive, and the unsigned difference
    // would wrap; it prints 0 instead. With Now 1000, a last of 940 gives 60 and 1001 gives 0.
    std::fprintf(dump->File, "%17s %16s %16s %24s %36s      %c  %16d %7d %8d %5d %4d %5d\n",
                 session->Connection->RemoteAddr, user.c_str(), command.c_str(),
                 ioStateName(session->ScanState.load()),
                 protocolStateName(session->InfoProtocolState.load()).c_str(), running ? 'A' : 'N',
                 static_cast<int>(dump->Now > last ? dump->Now - last : 0), ended ? 1 : 0,
                 ended ? 0 : 1, running ? 1 : 0, outstanding, 0);
    // The record's text so far reaches the log: the session rolls it itself.
    WakeSession(session, WakeRollLog);
    // What the connection gate counts: a session whose peer is gone has
    // given its slot back while it closes.
    if (session->Connection->Counted.load(std::memory_order_relaxed))
        ++dump->Rows;
}

} // namespace

void WriteImapDump() {
    FILE* file = OpenRunFolderDump("imapdump.txt");
    if (file == nullptr)
        return;
    std::fprintf(file, "IMAP4 server version %s\n\n", GetServiceVersion(TRUE));
    std::fprintf(file, "IMAP4 timeout = %d\n\n", static_cast<int>(g_timeout));
    std::fprintf(file, "       Client adr         UserName          Command                  "
                       "IoState                        ProtocolState Active Secs since active "
                       "Closing SafetyCt InUse NOps CCmpl\n\n");
    DumpContext context{file, static_cast<uint64_t>(time(nullptr)), 0};
    ForEachSession(dumpRow, &context);
    // Printed after the walk because dumpRow builds the count; it can be lower than the number of
    // rows listed.
    std::fprintf(file, "%d connections in use\n\n\n", context.Rows);
    DumpTrace(file);
    std::fclose(file);
}

void CrashAfterDelay() {
    // The crash handler reports the fault and restarts the service.
    std::thread([] {
        // The wait is in milliseconds, so 10 seconds, spent on a detached thread so that the
        // caller returns at once.
        Sleep(10000);
        std::abort();
    }).detach();
}

} // namespace foldergate
