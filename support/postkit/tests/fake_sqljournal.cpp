// A stand-in for the database log library that records the calls it gets (tests only).
// Built twice: complete, and without SqljournalShutdown to show that an
// incomplete library is not used.
#include <string>

#include "postkit_log.h"

namespace {
std::string g_calls;
int g_records = 0;
} // namespace

extern "C" {

const char* FakeSqljournalCalls(void) {
    return g_calls.c_str();
}

DbLogRecord* SqljournalOpenRecord(ServerHandle* server, const char* serviceName,
                                  LogRecord* record) {
    g_calls += "open(" + std::string(serviceName ? serviceName : "<null>") + "," +
               (server ? "server" : "null") + "," + (record ? "record" : "null") + ")\n";
    return reinterpret_cast<DbLogRecord*>(static_cast<intptr_t>(++g_records));
}

void SqljournalAppendToRecordVa(DWORD type, DbLogRecord* record, DWORD messageId, DWORD insertCount,
                                const char* const* inserts) {
    g_calls += "append(" + std::to_string(type) + "," +
               std::to_string(reinterpret_cast<intptr_t>(record)) + "," +
               std::to_string(messageId) + "," + std::to_string(insertCount);
    for (DWORD i = 0; i < insertCount; ++i)
        g_calls += std::string(",") + inserts[i];
    g_calls += ")\n";
}

void SqljournalCloseRecord(DbLogRecord* record) {
    g_calls += "close(" + std::to_string(reinterpret_cast<intptr_t>(record)) + ")\n";
}

#ifndef FAKE_SQLJOURNAL_PARTIAL
void SqljournalShutdown(void) {
    g_calls += "shutdown\n";
}
#endif
}
