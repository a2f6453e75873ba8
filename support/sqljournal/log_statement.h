/*
 * log_statement.h - turns one logging entry into the database log's SQL
 * statement: the administrator's template with the service name and the
 * entry's texts as bound parameters ("?", in the order they appear), the
 * numbers inline, and the same statement in literal form for error reports.
 *
 * Who includes it: Sqljournal's own sources and tests.
 * Threads: pure functions. Errors: none (the template is used as it stands).
 */
#ifndef MERVANE_SUPPORT_SQLJOURNAL_LOG_STATEMENT_H
#define MERVANE_SUPPORT_SQLJOURNAL_LOG_STATEMENT_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/sqljournal/db_log_config.h"

namespace sqljournal {

struct LogStatement {
    std::string sql;                                // with "?" markers
    std::vector<std::optional<std::string>> params; // one per marker, in order
    std::string literal;                            // the values inline, for logs
};

// A text as a row keeps it: CR and LF as blanks, cut to length characters
// (UTF-8 sequences count once and are never split) when length is nonzero.
std::string RowText(std::string_view text, DWORD length);

LogStatement BuildLogStatement(const CDbLogConfig& config, std::string_view serviceName, DWORD type,
                               DWORD messageId, DWORD connectionId,
                               std::span<const char* const> inserts);

} // namespace sqljournal

#endif
