/*
 * db_log_config.h - the database-log configuration record: what the database
 * log library reads from a server's logging properties to connect and to cut
 * its inserts, and what the log dialogs edit.
 *
 * Who includes it: Sqljournal and the configuration dialogs (C++ only).
 * Threads: a record is used by one thread at a time.
 * Errors: Load fills every field whatever fails (unreadable texts are empty,
 * numbers 0) and answers whether the record names a data source and a
 * statement template. Save writes all or nothing: FALSE with the failed
 * write's code as the last error, every stored value as it was.
 * Ownership: the record owns its texts; the plain password is wiped when the
 * record dies.
 */
#ifndef MERVANE_SUPPORT_SQLJOURNAL_DB_LOG_CONFIG_H
#define MERVANE_SUPPORT_SQLJOURNAL_DB_LOG_CONFIG_H

#include <string>

#include "helmhub.h"

class CDbLogConfig {
  public:
    CDbLogConfig() = default;
    CDbLogConfig(const CDbLogConfig&) = delete;
    CDbLogConfig& operator=(const CDbLogConfig&) = delete;
    virtual ~CDbLogConfig();

    // Reads every field from the server's logging properties; nonzero when
    // the data-source name and the template are both set.
    BOOL Load(ServerHandle* server);
    // Writes every field but ErrorDestinations in one hive transaction (an
    // outer one when open); an empty text deletes its value. The password is
    // sealed for the server's machine and written only when it differs from what
    // the stored one opens to, so an unchanged secret keeps its stored form.
    BOOL Save(ServerHandle* server) const;
    // Nonzero when any field differs (texts compared exactly).
    BOOL IsDifferent(const CDbLogConfig& other) const;

    DWORD Enabled = 0;
    std::string DataSourceName;
    std::string DataSourceUser;
    std::string Password; // plain, in memory only
    std::string SqlTemplate;
    DWORD LoginTimeout = 0;
    DWORD QueryTimeout = 0;
    DWORD ErrorDestinations = 0; // ErrorGeneral without the database bit
    DWORD ServiceNameLength = 0;
    DWORD ParameterLengths[8] = {}; // element n-1 cuts insert n; 0 keeps the whole text
};

#endif
