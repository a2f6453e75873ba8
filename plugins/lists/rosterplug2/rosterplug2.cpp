// Rosterplug2: list members kept in a text file, one address (and full name) per line.
//
// The member file: "File" in the list's "Members" key, a bare name lying in the
// list's request folder (default "<list>.txt"), or a path used as given.
// Reading: LF ends a line, CR is dropped anywhere, a line keeps 1023
// characters, empty lines and lines without an address are skipped; the first
// address of a line is the member, its display name the full name.
// Writing: "address (full name)" with "(", ")" and "\" as quoted pairs, or the
// bare address, each ended by CR LF; addresses and full names never hold a
// line break, so one member is always one line.
// While a list is open, "<file>.lock" beside it is held with an exclusive
// flock: a second opener (in any process) waits its turn, at most
// "MemberFileLockWait" milliseconds (a server property; 5 s when unset),
// then gets ERROR_SHARING_VIOLATION; the lock goes with its holder. Members
// live in memory; a changed list is written back at close to a temporary
// file in the same folder, flushed and renamed over the old one, so a failed
// write leaves the old file whole.
// The services run as root and a full path may lie in a user's folder, so
// the file is reached through its opened folder and never through a link:
// a folder others than its owner may write is refused, and in a user's
// folder the file must be that user's own, with no second name (a hard link
// to a file of root's); a rewrite keeps its owner.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "membership_plugin.h"
#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/names.h"
#include "plugins/lists/shared/list_entries.h"
#include "plugins/lists/shared/list_plugin.h"
#include "plugins/lists/rosterplug2/file_config_edit.h"
#include "platform/fd_io.h"

namespace {

constexpr size_t kMaxAddress = MV_PATH_SIZE - 1;    // characters of a member address
constexpr size_t kFullNameSize = MV_FULL_NAME_SIZE; // bytes of a full name with its NUL
constexpr size_t kMaxLine = 1023;                   // characters kept of a file line

struct Member {
    std::string Address;
    std::string FullName;
};

using mv::fail;
using mv::failNull;
using mv::guard;
using Key = mv::RegKey;

using mv::ctype::lowerCase;

bool hasLineBreak(const char* text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

bool readServerText(ServerHandle* server, const char* name, std::string& value) {
    std::vector<char> buffer(4096, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetMailServerProperty(server, nullptr, name, buffer.data(), &size, nullptr))
        return false;
    value.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return true;
}

bool readServerDword(ServerHandle* server, const char* name, DWORD& value) {
    value = 0;
    DWORD size = sizeof value;
    return GetMailServerProperty(server, nullptr, name, &value, &size, nullptr) != FALSE;
}

// The spool's "lists" folder ("<MailSpoolDir>/lists/"); FALSE with the error.
bool listsDirectory(ServerHandle* server, std::string& dir) {
    if (!readServerText(server, "MailSpoolDir", dir))
        return false;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    dir += "/lists/";
    return true;
}

// The File setting of a list, its default applied. FALSE with the registry's
// error when "Members" cannot be opened.
bool readFileSetting(HKEY listKey, const char* listName, std::string& file) {
    Key members;
    LONG rc = RegOpenKeyEx(listKey, MEMBERSHIP_SETTINGS_KEY, 0, KEY_READ, members.out());
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    // Room for the longest setting (MV_PATH_SIZE with its NUL) and a NUL of our own.
    char value[MV_PATH_SIZE + 1] = "";
    DWORD size = MV_PATH_SIZE;
    DWORD type = 0;
    rc = RegQueryValueEx(members.get(), "File", nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &size);
    value[MV_PATH_SIZE] = '\0';
    if (rc == ERROR_SUCCESS && type == REG_SZ && value[0] != '\0')
        file = value;
    else // callers spell the list name in any case; its file is one
        file = lowerCase(listName) + ".txt";
    return true;
}

bool isSimpleLocalChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '-';
}

bool isSimpleDomainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Letters, digits and the characters of the class, in dot-separated words.
template <typename CharTest> bool isDottedWords(std::string_view text, CharTest test) {
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    char previous = '\0';
    for (char c : text) {
        if (c == '.' ? previous == '.' : !test(c))
            return false;
        previous = c;
    }
    return true;
}

// The line as this plug-in writes it, "local@domain" or "local@domain (full
// name)", with nothing the address parser would quote, unescape or cut:
// taken without it (the parser's result is the same; a big list's reading is
// mostly such lines). False for anything else, which the parser takes.
bool parseSimpleLine(std::string_view line, Member& member) {
    const size_t at = line.find('@');
    if (at == std::string_view::npos)
        return false;
    const size_t end = line.find(' ', at);
    const std::string_view local = line.substr(0, at);
    const std::string_view domain =
        line.substr(at + 1, end == line.npos ? line.npos : end - at - 1);
    if (!isDottedWords(local, isSimpleLocalChar) || !isDottedWords(domain, isSimpleDomainChar) ||
        local.size() + 1 + domain.size() > kMaxAddress)
        return false;
    std::string_view name;
    if (end != line.npos) {
        const std::string_view rest = line.substr(end + 1);
        if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
            return false;
        name = rest.substr(1, rest.size() - 2);
        if (name.size() >= kFullNameSize)
            return false;
        for (char c : name) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 32 || u == 127 || c == '(' || c == ')' || c == '\\' || c == '"' || c == ',')
                return false;
        }
    }
    member.Address.reserve(local.size() + 1 + domain.size());
    member.Address.assign(local);
    member.Address += '@';
    for (char c : domain)
        member.Address += mv::ascii::lower(c);
    member.FullName.assign(name);
    return true;
}

// Splits the file's bytes into members: LF ends a line, CR is dropped, empty
// lines and lines without an address are skipped.
void parseMembers(const std::string& data, std::vector<Member>& members) {
    members.reserve(members.size() +
                    static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) + 1);
    std::string line;
    size_t start = 0;
    while (start < data.size()) {
        size_t stop = data.find('\n', start);
        if (stop == std::string::npos)
            stop = data.size();
        std::string_view segment(data.data() + start, stop - start);
        if (!segment.empty() && segment.back() == '\r')
            segment.remove_suffix(1);
        // A line ended by CR LF or LF alone is its bytes: no copy to read it.
        Member member;
        if (!segment.empty() && segment.size() <= kMaxLine &&
            segment.find('\r') == std::string_view::npos && parseSimpleLine(segment, member)) {
            members.push_back(std::move(member));
            start = stop + 1;
            continue;
        }
        line.clear();
        for (size_t i = start; i < stop && line.size() < kMaxLine; ++i)
            if (data[i] != '\r')
                line += data[i];
        start = stop + 1;
        if (line.empty())
            continue;
        char address[MV_PATH_SIZE] = "";
        char name[kFullNameSize] = "";
        ParseFirstAddress(line.c_str(), address, sizeof address, name, sizeof name);
        if (address[0] != '\0')
            members.push_back(Member{address, name});
    }
}

std::string composeMembers(const std::vector<Member>& members) {
    std::string out;
    for (const Member& member : members) {
        out += member.Address;
        if (!member.FullName.empty()) {
            // A comment with "(", ")" and "\" as quoted pairs reads back unchanged.
            char* comment = EscapeString(member.FullName.c_str(), EscapeComment);
            if (comment == nullptr)
                throw std::bad_alloc();
            out += ' ';
            out += comment;
            GlobalFree(comment);
        }
        out += "\r\n";
    }
    return out;
}

} // namespace

struct PluginList {
    int DirFd = -1;     // the member file's folder, as opened
    std::string Name;   // the member file's name in it
    int LockFd = -1;    // held while the list is open
    mode_t Mode = 0640; // kept when the file is rewritten
    uid_t Owner = 0;    // likewise
    gid_t Group = 0;
    std::vector<Member> Members;
    size_t Cursor = SIZE_MAX; // the next member to report; SIZE_MAX: no enumeration
    bool Changed = false;

    ~PluginList() {
        if (LockFd >= 0)
            close(LockFd); // releases the lock
        if (DirFd >= 0)
            close(DirFd);
    }
    long find(const char* address) const {
        for (size_t i = 0; i < Members.size(); ++i)
            if (strcasecmp(Members[i].Address.c_str(), address) == 0)
                return static_cast<long>(i);
        return -1;
    }
};

struct ListMembershipConfig final : rosterplug2::FileConfigEdit {
    std::string File;
    std::string ListsDir;
    BOOL Changed = FALSE;
    BOOL Local = TRUE;
    DWORD FormatVersion = 0;

    const std::string& file() const override { return File; }
    void setFile(const std::string& file) override {
        if (file == File)
            return;
        File = file;
        Changed = TRUE;
    }
    const std::string& listsDir() const override { return ListsDir; }
    bool local() const override { return Local != FALSE; }
    DWORD formatVersion() const override { return FormatVersion; }
};

namespace {

constexpr DWORD kDefaultLockWaitMs = 5000;

int failFd(DWORD code) {
    SetLastError(code);
    return -1;
}

// Takes the lock, waiting for its holder at most the configured time: writers
// of one list (several consoles, tools and the list server) take turns.
bool takeLock(ServerHandle* server, int fd) {
    DWORD waitMs = kDefaultLockWaitMs;
    DWORD configured = 0;
    if (readServerDword(server, "MemberFileLockWait", configured) && configured != 0)
        waitMs = configured;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(Win32FromErrno(errno));
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(ERROR_SHARING_VIOLATION);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// The folder the member file lies in, opened; -1 with the error when it is
// missing or someone other than its owner may write it (who could put a
// link or another file in the member file's place).
int openMemberFolder(const std::string& folder, struct stat* info) {
    int dir = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return failFd(Win32FromErrno(errno));
    if (fstat(dir, info) != 0 || (info->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(dir);
        return failFd(ERROR_ACCESS_DENIED);
    }
    return dir;
}

// The member file in its opened folder, made (for the folder's owner) when
// missing; never a link, and in a user's folder only that user's own file
// with one name. -1 with the error.
int openMemberFileIn(int dir, const std::string& name, const struct stat& folder,
                     struct stat* info) {
    int fd = openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd >= 0 && folder.st_uid != geteuid() &&
            fchown(fd, folder.st_uid, folder.st_gid) != 0) {
            int error = errno;
            close(fd);
            unlinkat(dir, name.c_str(), 0);
            return failFd(Win32FromErrno(error));
        }
    }
    if (fd < 0)
        return failFd(errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(errno));
    bool mine = fstat(fd, info) == 0 && S_ISREG(info->st_mode);
    if (mine && folder.st_uid != 0)
        mine = info->st_uid == folder.st_uid && info->st_nlink == 1;
    if (!mine) {
        close(fd);
        return failFd(ERROR_ACCESS_DENIED);
    }
    return fd;
}

// Replaces the member file whole through its folder: a temporary file of a
// fresh name, written, given the old file's owner and mode, flushed and
// renamed over it. A failure leaves the old file and no temporary one.
BOOL replaceMemberFile(const PluginList* list, const std::string& text) {
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary = "." + list->Name + "." + std::to_string(random()) + ".tmp";
        fd = openat(list->DirFd, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(Win32FromErrno(errno));
    bool written = MvWriteAll(fd, text.data(), text.size()) != FALSE;
    DWORD error = written ? ERROR_SUCCESS : GetLastError();
    if (written && geteuid() == 0 && fchown(fd, list->Owner, list->Group) != 0)
        written = false, error = Win32FromErrno(errno);
    if (written && (fchmod(fd, list->Mode) != 0 || fsync(fd) != 0))
        written = false, error = Win32FromErrno(errno);
    close(fd);
    if (written && renameat(list->DirFd, temporary.c_str(), list->DirFd, list->Name.c_str()) != 0)
        written = false, error = Win32FromErrno(errno);
    if (!written) {
        unlinkat(list->DirFd, temporary.c_str(), 0);
        return fail(error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT);
    }
    MvSyncFolderFd(list->DirFd);
    return TRUE;
}

// Opens the member file under its lock file and reads it.
PluginList* openMemberFile(ServerHandle* server, const char* listName, HKEY key,
                           const char* domain) {
    if (domain == nullptr)
        return failNull<PluginList>(ERROR_INVALID_PARAMETER);
    std::string file;
    if (!readFileSetting(key, listName, file))
        return nullptr;
    // Only local files exist here; a remote server's files are out of reach.
    if (server == nullptr || !IsLocalMachine(server))
        return failNull<PluginList>(ERROR_NOT_SUPPORTED);
    std::string path;
    // A bare file name is the suite's own, in the list's request folder.
    const bool ownName = file.find('/') == std::string::npos;
    if (ownName) {
        if (!MvIsSafeComponent(file.c_str()) || !MvIsSafeComponent(listName) ||
            (domain[0] != '\0' && !MvIsSafeComponent(domain)))
            return failNull<PluginList>(ERROR_INVALID_PARAMETER);
        std::string dir;
        if (!listsDirectory(server, dir))
            return nullptr;
        if (domain[0] != '\0')
            dir += "~" + lowerCase(domain) + "/";
        dir += lowerCase(listName) + "-request";
        if (dir.size() + 1 > MV_PATH_SIZE)
            return failNull<PluginList>(ERROR_MORE_DATA);
        if (!CreateDirectoryPath(dir.c_str()))
            return nullptr;
        path = dir + "/" + file;
    } else {
        path = file;
    }

    size_t slash = path.rfind('/');
    auto list = std::make_unique<PluginList>();
    list->Name = path.substr(slash + 1);
    if (list->Name.empty() || list->Name == "." || list->Name == "..")
        return failNull<PluginList>(ERROR_INVALID_PARAMETER);
    struct stat folder {};
    list->DirFd = openMemberFolder(path.substr(0, slash), &folder);
    if (list->DirFd < 0)
        return nullptr;
    list->LockFd = openat(list->DirFd, (list->Name + ".lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (list->LockFd < 0)
        return failNull<PluginList>(Win32FromErrno(errno));
    if (!takeLock(server, list->LockFd))
        return nullptr;
    struct stat info {};
    int fd = openMemberFileIn(list->DirFd, list->Name, folder, &info);
    if (fd < 0)
        return nullptr;
    list->Mode = info.st_mode & 07777;
    list->Owner = info.st_uid;
    list->Group = info.st_gid;
    std::string data;
    char block[4096];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a read error keeps what was read so far
        data.append(block, static_cast<size_t>(n));
    }
    close(fd);
    parseMembers(data, list->Members);
    return list.release();
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {{listplugin::kNameStringId, "Text file mail list"},
                                           {0, nullptr}};

BOOL PluginAddListMember(PluginList* list, const char* address) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (list == nullptr || address == nullptr || address[0] == '\0')
            return fail(ERROR_INVALID_PARAMETER);
        // A line break would add lines of its own to the member file.
        if (hasLineBreak(address))
            return fail(ERROR_INVALID_PARAMETER);
        if (std::strlen(address) > kMaxAddress)
            return fail(ERROR_BUFFER_OVERFLOW);
        if (list->find(address) >= 0)
            return fail(ERROR_ALREADY_EXISTS);
        list->Members.push_back(Member{address, ""});
        list->Changed = true;
        return TRUE;
    });
}

BOOL PluginRemoveListMember(PluginList* list, const char* address) {
    if (list == nullptr || address == nullptr || address[0] == '\0')
        return fail(ERROR_INVALID_PARAMETER);
    long index = list->find(address);
    if (index < 0)
        return fail(ERROR_FILE_NOT_FOUND);
    list->Members.erase(list->Members.begin() + index);
    if (list->Cursor != SIZE_MAX && static_cast<size_t>(index) < list->Cursor)
        --list->Cursor;
    list->Changed = true;
    return TRUE;
}

} // extern "C"

// The plug-in's side of the entries (plugins/lists/shared/list_entries.h).
namespace listplugin::membership {

// Members are edited here, in a file only this machine reaches.
const ListPluginTraits kTraits = {1000, MemberAccessEdit, MemberAccessHide, 2, nullptr, nullptr};

PluginList* openList(ServerHandle* server, const char* listName, HKEY key, const char* domain) {
    return openMemberFile(server, listName, key, domain);
}

BOOL closeList(PluginList* list) {
    BOOL result = TRUE;
    DWORD error = ERROR_SUCCESS;
    if (list->Changed) {
        result = guard<BOOL>(FALSE, [&] {
            // Replaced whole: a failure leaves the old file as it was.
            return replaceMemberFile(list, composeMembers(list->Members));
        });
        error = GetLastError();
    }
    delete list;
    if (!result)
        SetLastError(error);
    return result;
}

BOOL isMember(PluginList* list, const char* address) {
    return list->find(address) >= 0 ? TRUE : fail(ERROR_FILE_NOT_FOUND);
}

BOOL startMembers(PluginList* list) {
    list->Cursor = 0;
    return TRUE;
}

BOOL nextMember(PluginList* list, char* buffer, DWORD* length) {
    if (list->Cursor >= list->Members.size())
        return fail(ERROR_NO_MORE_ITEMS);
    if (!listplugin::answerText(list->Members[list->Cursor].Address, buffer, length))
        return FALSE;
    ++list->Cursor;
    return TRUE;
}

BOOL closeMembers(PluginList* list) {
    list->Cursor = SIZE_MAX;
    return TRUE;
}

BOOL getFullName(PluginList* list, const char* address, DWORD* type, void* buffer, DWORD* length) {
    long index = list->find(address);
    if (index < 0)
        return fail(ERROR_INVALID_ADDRESS);
    if (!listplugin::answerText(list->Members[static_cast<size_t>(index)].FullName, buffer, length))
        return FALSE;
    if (type != nullptr)
        *type = REG_SZ;
    return TRUE;
}

BOOL setFullName(PluginList* list, const char* address, const char* text, DWORD size) {
    long index = list->find(address);
    if (index < 0)
        return fail(ERROR_INVALID_ADDRESS);
    if (size >= kFullNameSize + 1)
        return fail(ERROR_BUFFER_OVERFLOW);
    if (hasLineBreak(text))
        return fail(ERROR_INVALID_PARAMETER);
    list->Members[static_cast<size_t>(index)].FullName = text;
    list->Changed = true;
    return TRUE;
}

ListMembershipConfig* loadConfig(ServerHandle* server, const char* listName, HKEY key) {
    if (server == nullptr)
        return failNull<ListMembershipConfig>(ERROR_INVALID_PARAMETER);
    auto config = std::make_unique<ListMembershipConfig>();
    if (!readFileSetting(key, listName, config->File))
        return nullptr;
    if (!readServerDword(server, "RegistryFormatVersion", config->FormatVersion) ||
        !listsDirectory(server, config->ListsDir))
        return nullptr;
    config->Local = IsLocalMachine(server);
    return config.release();
}

BOOL saveConfig(const char*, HKEY key, ListMembershipConfig* config) {
    return listplugin::saveSettings(key, config->Changed, [&](HKEY members) {
        return RegSetValueEx(members, "File", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(config->File.c_str()),
                             static_cast<DWORD>(config->File.size() + 1));
    });
}

void freeConfig(ListMembershipConfig* config) {
    delete config;
}

bool configChanged(const ListMembershipConfig* config) {
    return config->Changed;
}

// The page lives in Rosterplug2ui; it sees the configuration as what it edits.
LRESULT editConfig(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG)
        lParam = reinterpret_cast<LPARAM>(static_cast<rosterplug2::FileConfigEdit*>(
            reinterpret_cast<ListMembershipConfig*>(lParam)));
    return listplugin::companionPage("Rosterplug2ui", window, message, wParam, lParam);
}

} // namespace listplugin::membership
