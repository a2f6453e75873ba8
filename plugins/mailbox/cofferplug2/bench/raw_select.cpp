// The benchmark's reference loop: a prepared SELECT executed on one unixODBC connection.
#include "plugins/mailbox/cofferplug2/bench/raw_select.h"

#include <cstring>
#include <sql.h>
#include <sqlext.h>

// Runs one prepared SELECT repeatedly over a single ODBC connection. connect allocates the
// handles, prepares the text and binds the object's own buffer, run refills that buffer and
// executes, and the destructor frees statement, connection and environment in that order, children
// before parents. connect must succeed before run is called; after a failed connect the destructor
// releases whatever was allocated.
RawSelect::~RawSelect() {
    if (stmt_ != nullptr)
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    if (dbc_ != nullptr) {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    if (env_ != nullptr)
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

bool RawSelect::connect(const std::string& connectString, const std::string& sql) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    // The version must be set before a connection handle can be allocated from the environment.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    if (!SQL_SUCCEEDED(SQLDriverConnect(
            dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectString.c_str())),
            SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
        return false;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt_);
    if (!SQL_SUCCEEDED(
            SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS)))
        return false;
    // Binding stores the addresses of parameter_ and length_, not their contents, so run only has
    // to change them.
    return SQL_SUCCEEDED(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                          sizeof parameter_ - 1, 0, parameter_, sizeof parameter_,
                                          reinterpret_cast<SQLLEN*>(&length_)));
}

bool RawSelect::run(const std::string& parameter) {
    // Copies at most 63 bytes; the 64th keeps its initial zero, so the text stays terminated.
    std::strncpy(parameter_, parameter.c_str(), sizeof parameter_ - 1);
    length_ = SQL_NTS;
    if (!SQL_SUCCEEDED(SQLExecute(stmt_)))
        return false;
    bool found = SQLFetch(stmt_) == SQL_SUCCESS;
    if (found) {
        char value[128];
        SQLLEN length = 0;
        SQLGetData(stmt_, 1, SQL_C_CHAR, value, sizeof value, &length);
        SQLGetData(stmt_, 2, SQL_C_CHAR, value, sizeof value, &length);
    }
    // An open cursor would make the next SQLExecute fail.
    SQLCloseCursor(stmt_);
    return found;
}
