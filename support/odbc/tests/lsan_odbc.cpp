// Leak-checker support for test programs that load ODBC drivers. The driver
// manager's configuration cache and the drivers keep process-wide
// allocations until exit, outside the suite's code. The SQLite driver loads
// and unloads libodbcinst by itself, which would leave those allocations in a
// module without a name; holding the library here keeps it loaded and named.
#include <odbcinst.h>

namespace {
[[maybe_unused]] volatile auto g_keepOdbcinst = &SQLGetPrivateProfileString;
} // namespace

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libodbcinst.so\n"
           "leak:libodbc.so\n"
           "leak:psqlodbca.so\n"
           "leak:psqlodbcw.so\n"
           "leak:libsqlite3odbc\n";
}
