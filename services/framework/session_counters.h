/*
 * session_counters.h - the counter block of the mail-reading services (POP3
 * and IMAP4): total and active connections, logon failures, a per-service
 * fourth count (messages retrieved, or commands received) and the bytes sent.
 *
 * Who includes it: Fetchgate and Foldergate. Each service calls
 * SessionCountersStart from its InitServiceCounters hook with its block name
 * ("Fetchgate_COUNTER_BLOCK") and SessionCountersStop from TermServiceCounters;
 * its CounterNameTable and CounterHelpTable are built from the macros below,
 * so the texts live in one place.
 *
 * Layout of the 28 bytes at the start of the block, 32-bit little-endian
 * words: the header word 28, Total Connections, Active Connections, Total
 * Logon Failures, the fourth count, and the 64-bit byte total (low word at
 * 20, high word at 24; a reader may see the two words torn).
 *
 * Threads: every call may be made from any thread (counter_block.h). Without
 * a block (creation failed or not started) the counts go on in memory and
 * SessionCountersSnapshot still reads them.
 */
#ifndef MERVANE_FRAMEWORK_SESSION_COUNTERS_H
#define MERVANE_FRAMEWORK_SESSION_COUNTERS_H

#include "helmhub.h"

#define SESSION_COUNTERS_HEADER 28u

/* The shared counter names, then each service's object and fourth counter. */
#define SESSION_COUNTER_NAMES(object, fourth)                                                      \
    object, "Total Connections", "Active Connections", "Total Logon Failures", fourth,             \
        "Bytes Sent/Sec"

#define POP3_COUNTER_NAMES SESSION_COUNTER_NAMES("Fetchgate", "Total Messages Retrieved")
#define POP3_COUNTER_HELP                                                                          \
    "Mervane POP3 Server",                                                                         \
        "Total Connections includes all connections (successful logons and failed logons) to "     \
        "the service since the service was last restarted.",                                       \
        "The number of currently active connections to the service.  Indicates current service "   \
        "activity.",                                                                               \
        "The number of failed logon attempts to the service since the service was last "           \
        "restarted. Can indicate whether password guessing programs are being used to crack the "  \
        "security on the service.",                                                                \
        "The number of messages has been retrieved from the service since the service was last "   \
        "restarted.",                                                                              \
        "The number of bytes the service has sent to the network for messages retrieve "           \
        "operations. Indicates how busy the service is."

#define IMAP4_COUNTER_NAMES SESSION_COUNTER_NAMES("Foldergate", "Total Commands Received")
#define IMAP4_COUNTER_HELP                                                                         \
    "Mervane IMAP4 Server",                                                                        \
        "Total Connections includes all connections (successful logons and failed logons) to "     \
        "the service since it was last restarted.",                                                \
        "The number of currently active connections to the service.  Indicates current service "   \
        "activity.",                                                                               \
        "The number of failed logon attempts to the service since it was last restarted. Can "     \
        "indicate whether password guessing programs are being used to crack the security on "     \
        "the service.",                                                                            \
        "The number of commands received from clients since it was last restarted.",               \
        "The number of bytes the service has sent to the network in response to commands. "        \
        "Indicates how busy the service is."

struct SessionCounterValues {
    DWORD TotalConnections;
    DWORD ActiveConnections;
    DWORD LogonFailures;
    DWORD Transfers; /* messages retrieved (POP3) or commands received (IMAP4) */
    ULONGLONG BytesSent;
};

/* Creates the block and zeroes the counts; a block that cannot be created is
 * logged with LogApiError("CreateSharedArea") and the counting stays in memory. */
void SessionCountersStart(ServerHandle* server, const char* blockName);
void SessionCountersStop(void);

void CountConnection(void);
void CountActiveConnection(BOOL up);
void CountLogonFailure(void);
/* The fourth counter + 1 and bytes added to the byte total. */
void CountTransfer(ULONGLONG bytes);
SessionCounterValues SessionCountersSnapshot(void);

#endif
