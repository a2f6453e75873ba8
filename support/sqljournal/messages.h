/*
 * messages.h - the message ids the database log reports, named once.
 *
 * The numbers are the suite's message ids: each has its text (shown above
 * it, the inserts as %1, %2, ...) in Postkit's message table, and the numbers
 * never change, since logs and the database log keep them.
 */
#ifndef MERVANE_SQLJOURNAL_MESSAGES_H
#define MERVANE_SQLJOURNAL_MESSAGES_H

#include "platform/win32.h"

namespace sqljournal {

// When recording an event in the logging database, execution of a SQL statement
inline constexpr DWORD kMsgJournalStatementFailed = 0xE140031B;
// Could not connect to the logging database. Data source:   %1 Error code:
inline constexpr DWORD kMsgJournalConnectFailed = 0xE140031C;

} // namespace sqljournal

#endif
