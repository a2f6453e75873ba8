// Leak-checker suppressions for test programs that load ODBC drivers: the
// driver manager's configuration cache and the drivers keep process-wide
// allocations until exit, outside the suite's code.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libodbcinst.so\n"
           "leak:libodbc.so\n"
           "leak:psqlodbca.so\n"
           "leak:psqlodbcw.so\n"
           "leak:libsqlite3odbc\n";
}
