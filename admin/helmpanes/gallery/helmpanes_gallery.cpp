// helmpanes_gallery: renders every dialog to a PNG so a person can look at them.
//
// Usage: helmpanes_gallery FOLDER. Copies the configuration of the root of
// MERVANE_ROOT (its hives and keys) into a scratch root and works there on
// Qt's offscreen platform unless a platform is chosen, so the root itself is
// never changed: a bare server is seeded in the copy when the root holds
// none, and a domain "gallery.test" with a mailbox and lists when the
// default domain has no such records to show. Writes <dialog class>.png per dialog and
// <class>-<page>.png for each further page of a sheet, the stores' dialogs
// too when their ui modules are in the plug-in folder, and every dialog
// their buttons open. Each dialog is pictured once idle and cancelled.
// A sample database list reads its members from the scratch root's own
// data source (an SQLite file); the root's text-file lists get their member
// files in the copy. Says how many pictures it wrote and where. Exit 0 when
// every picture was written and no dialog warned on the way, 1 otherwise
// (each named on stderr), 2 on bad usage (an option it does not know among
// them); --help says so.
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include "admin/helmpanes/gallery/gallery_run.h"
#include "admin/helmpanes/gallery/member_files.h"
#include "helmhub.h"
#include "mervane.h"
#include "platform/gui/mvgui.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "program_help.h"

namespace {

namespace fs = std::filesystem;

// A bare installed server: the product key, the delivery agent's key and a
// default domain (not the samples' domain, which is made as a domain of its own).
bool seedRoot() {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                       &key, nullptr) != ERROR_SUCCESS)
        return false;
    DWORD version = 3;
    RegSetValueEx(key, "RegistryFormatVersion", 0, REG_DWORD,
                  reinterpret_cast<const BYTE*>(&version), sizeof version);
    const char domain[] = "main.test";
    RegSetValueEx(key, "DefaultDomainName", 0, REG_SZ, reinterpret_cast<const BYTE*>(domain),
                  sizeof domain);
    RegCloseKey(key);
    for (const char* service : {"Outbearer", "Intakegate", "Fetchgate"}) {
        std::string path = std::string(MV_SERVICES_KEY) + "\\" + service + "\\Parameters";
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
    }
    return true;
}

// A consistent copy of a hive, whatever its writers do meanwhile.
bool copyHive(const fs::path& from, const fs::path& to) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 5000);
        char* into = sqlite3_mprintf("VACUUM INTO %Q", to.c_str());
        ok = into != nullptr && sqlite3_exec(db, into, nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_free(into);
    }
    sqlite3_close(db);
    return ok && ::chmod(to.c_str(), 0600) == 0;
}

// A key file, kept private.
bool copyKey(const fs::path& from, const fs::path& to) {
    std::error_code error;
    return fs::copy_file(from, to, error) && ::chmod(to.c_str(), 0600) == 0;
}

// Copies the root's hives and keys into scratch; true when the root has
// none or all were copied.
bool copyConfiguration(const fs::path& root, const fs::path& scratch) {
    const struct {
        const char* folder;
        bool (*copy)(const fs::path&, const fs::path&);
    } parts[] = {{"registry", copyHive}, {"keys", copyKey}};
    for (const auto& part : parts) {
        std::error_code error;
        fs::create_directory(scratch / part.folder, error);
        if (error || ::chmod((scratch / part.folder).c_str(), 0700) != 0)
            return false;
        if (root.empty() || !fs::is_directory(root / part.folder, error))
            continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(root / part.folder, error)) {
            const std::string name = entry.path().filename().string();
            const bool hive = name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0;
            if (!entry.is_regular_file() || (part.copy == copyHive && !hive))
                continue;
            if (!part.copy(entry.path(), scratch / part.folder / name)) {
                std::fprintf(stderr, "helmpanes_gallery: cannot copy %s\n", entry.path().c_str());
                return false;
            }
        }
        if (error)
            return false;
    }
    return true;
}

// The data source a database list of the samples' domain reads by default
// (one named as its domain), over an SQLite file in scratch, for this
// process only: the user's own data sources stay visible beside it.
bool addDataSource(const fs::path& scratch) {
    std::string text = std::string("[") + gallery::kSampleDomain +
                       "]\nDriver=SQLite3\nDatabase=" + (scratch / "members.db").string() +
                       "\nTimeout=5000\n\n";
    const char* own = std::getenv("ODBCINI");
    const char* home = std::getenv("HOME");
    std::string ownPath = own != nullptr && *own != '\0'     ? own
                          : home != nullptr && *home != '\0' ? std::string(home) + "/.odbc.ini"
                                                             : "";
    if (std::ifstream in{ownPath}) {
        std::ostringstream copy;
        copy << in.rdbuf();
        text += copy.str();
    }
    const fs::path file = scratch / "odbc.ini";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = ::close(fd) == 0 && written;
    return written && setenv("ODBCINI", file.c_str(), 1) == 0;
}

// A sample list's members, as the database plug-in's default query reads
// them: a table named as the list (other characters than [A-Za-z0-9_] as "_").
void addMembersTable(const fs::path& scratch, const std::string& list) {
    std::string table = list;
    for (char& c : table)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            c = '_';
    sqlite3* db = nullptr;
    if (sqlite3_open((scratch / "members.db").c_str(), &db) == SQLITE_OK) {
        char* sql =
            sqlite3_mprintf("CREATE TABLE IF NOT EXISTS \"%w\" (EmailAddress text, FullName text);"
                            "INSERT INTO \"%w\" VALUES ('ann@example.org', 'Ann Example'),"
                            " ('bob@example.org', 'Bob Example');",
                            table.c_str(), table.c_str());
        if (sql == nullptr || sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            std::fprintf(stderr, "helmpanes_gallery: cannot store members of %s: %s\n",
                         list.c_str(), sqlite3_errmsg(db));
        sqlite3_free(sql);
    }
    sqlite3_close(db);
}

// The offscreen platform says this of every window it shows; it is no
// fault of the dialogs, so it stays out of what the run tells.
QtMessageHandler g_nextHandler = nullptr;
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message == QLatin1String("This plugin does not support propagateSizeHints()"))
        return;
    g_nextHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(mvhelp::kText, stdout);
        return 0;
    }
    // An option it does not know is refused, not taken for a folder.
    if (argc == 2 && argv[1][0] == '-') {
        std::fprintf(stderr, "helmpanes_gallery: unknown option %s\n", argv[1]);
        argc = 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: helmpanes_gallery FOLDER\n");
        return 2;
    }
    const std::string root = MvCheckRoot() ? MvGetRoot() : "";
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/mervane-gallery-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "helmpanes_gallery: cannot make a scratch root: %s\n",
                     std::strerror(errno));
        return 1;
    }
    const fs::path scratch = pattern;
    int status = 1;
    const bool copied = copyConfiguration(root, scratch);
    if (copied && !addDataSource(scratch))
        std::fprintf(stderr, "helmpanes_gallery: cannot write %s/odbc.ini\n", scratch.c_str());
    // Without a runtime folder Qt makes one in the system's temporary folder
    // and leaves it there; the scratch root's goes with the scratch root.
    const fs::path runtime = scratch / "runtime";
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr && mkdir(runtime.c_str(), 0700) == 0)
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (copied && MvSetRoot(scratch.c_str())) {
        g_nextHandler = qInstallMessageHandler(quietHandler);
        mvgui::ensureApplication();
        QString folder = QString::fromLocal8Bit(argv[1]);
        ServerHandle* server = nullptr;
        if (!QDir().mkpath(folder)) {
            std::fprintf(stderr, "helmpanes_gallery: cannot make %s\n", argv[1]);
        } else {
            server = OpenMailServer(nullptr);
            if (server == nullptr && seedRoot())
                server = OpenMailServer(nullptr);
            if (server == nullptr)
                std::fprintf(stderr, "helmpanes_gallery: cannot open the server (error %u)\n",
                             static_cast<unsigned>(GetLastError()));
        }
        if (server != nullptr) {
            gallery::CopyListMemberFiles(server, root, MvGetRoot());
            gallery::Outcome outcome =
                gallery::RenderAll(folder, server, {}, [&scratch](const std::string& list) {
                    addMembersTable(scratch, list);
                });
            for (const std::string& name : outcome.missing)
                std::fprintf(stderr, "helmpanes_gallery: no picture of %s\n", name.c_str());
            for (const std::string& warning : outcome.warnings)
                std::fprintf(stderr, "helmpanes_gallery: %s\n", warning.c_str());
            std::printf("helmpanes_gallery: wrote %zu pictures to %s\n", outcome.written.size(),
                        QFileInfo(folder).absoluteFilePath().toLocal8Bit().constData());
            status = outcome.missing.empty() && outcome.warnings.empty() ? 0 : 1;
            CloseMailServer(server);
        }
    } else {
        std::fprintf(stderr, "helmpanes_gallery: cannot copy the configuration of %s\n",
                     root.c_str());
    }
    std::error_code error;
    fs::remove_all(scratch, error);
    return status;
}

#if defined(__SANITIZE_ADDRESS__)
// Under the leak checker: fontconfig (once Qt looked up a font), the ODBC
// driver manager and its drivers (a sample database list's members) keep
// process-wide allocations until the process ends. The SQLite driver loads
// and unloads libodbcinst by itself: holding it keeps what it left named.
namespace {
[[maybe_unused]] void* const g_keepOdbcinst =
    dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
} // namespace

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libodbcinst.so\n"
           "leak:libodbc.so\n"
           "leak:libsqlite3odbc\n";
}
#endif
