// Helmsaver: saves the server's configuration keys into a text file and
// restores them from one.
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <vector>

#include "cofferhub.h"
#include "core/regkey/registry_key.h"
#include "helmhub.h"
#include "mervane.h"
#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/fd_io.h"
#include "platform/registry.h"
#include "platform/remote_program.h"
#include "platform/root.h"
#include "realmhub.h"
#include "tools/console/console_messages.h"
#include "tools/console/tool_base.h"
#include "tools/helmsaver/backup_format.h"
#include "tools/helmsaver/counters.h"
#include "program_help.h"

namespace {

using helmsaver::KeyRecord;
using helmsaver::Value;

// The ids of the texts below.
enum Text : unsigned {
    kUnrecognised = 1,
    kNoFilename = 2,
    kCannotCreate = 3,
    kCannotOpenKey = 4,
    kKeySaved = 5,
    kCannotSaveKey = 6,
    kCannotCloseKey = 7,
    kCannotWrite = 8,
    kUsage = 9,
    kNoMachine = 11,
    kCannotConnect = 12,
    kConnected = 13,
    kCannotOpenFile = 14,
    kUnexpectedLine = 15,
    kUnexpectedKey = 16,
    kNothingRestored = 17,
    kKeyRestored = 18,
    kCannotLoadKey = 19,
    kCannotRead = 20,
    kAtLine = 21,
    kMailboxRemoved = 22,
    kCannotRemoveMailbox = 23,
    kNoKeyFile = 24,
    kNoMemberFile = 25,
    kCannotRunFar = 26,
    kFarTooOld = 27,
    kNotABackup = 28,
    kLostNothingSaved = 29,
    kLostNothingRestored = 30,
    kLostRestoreUnknown = 31,
    kMessagesDropped = 32,
    kLingerNothingSaved = 33,
    kLingerRestoreUnknown = 34,
};

const mvtools::MessageText kMessages[] = {
    {kUnrecognised, "Unrecognised argument: %1"},
    {kNoFilename, "You must specify a filename."},
    {kCannotCreate, "Cannot open file %1\nError %2"},
    {kCannotOpenKey, "Cannot open key %1\nError %2"},
    {kKeySaved, "Key saved: %1"},
    {kCannotSaveKey, "Cannot save key %1\nError %2"},
    {kCannotCloseKey, "Cannot close key %1\nError %2"},
    {kCannotWrite, "File exception when writing to file %1\nError %2"},
    {kUsage, "Usage:\n%1 [-machine \\\\Name] [-restore [-deleteold]] [-version] Filename"},
    {mvtools::kVersionText, "Version %1"},
    {kNoMachine, "You must specify a machine name."},
    {kCannotConnect, "Cannot connect to %1\nError %2"},
    {kConnected, "Successfully connected to %1"},
    {kCannotOpenFile, "Cannot open file %1\nError %2"},
    {kUnexpectedLine, "Unexpected line found in input file:\n%1"},
    {kUnexpectedKey, "Unexpected key found in input file:\n%1"},
    {kNothingRestored, "No keys were restored."},
    {kKeyRestored, "Key restored: %1"},
    {kCannotLoadKey, "Cannot load key %1\nError %2"},
    {kCannotRead, "File exception when reading from file %1\nError %2"},
    {kAtLine, "Line %1 of %2"},
    {kMailboxRemoved, "Mailbox removed: %1"},
    {kCannotRemoveMailbox, "Cannot remove mailbox %1\nError %2"},
    {kNoKeyFile, "Warning: no password key file %1: passwords sealed with the saved "
                 "installation's key cannot be read without it"},
    {kNoMemberFile,
     "Warning: no member file %1: the list %2 has no members until it is copied back"},
    {kCannotRunFar, "Cannot run Helmsaver on %1\nError %2"},
    {kFarTooOld, "The Helmsaver on %1 is too old to restore over the link\nError %2"},
    {kNotABackup, "What %1 sent is not a whole backup\nError %2"},
    {kLostNothingSaved, "Lost the link to %1: nothing was saved\nError %2"},
    {kLostNothingRestored,
     "Lost the link to %1 before the backup arrived there whole: nothing was restored\nError %2"},
    {kLostRestoreUnknown, "Lost the link to %1 after the backup was sent: the restore there was "
                          "made whole or not at all\nError %2"},
    {kMessagesDropped, "(%1 more bytes of messages from %2 not shown)"},
    {kLingerNothingSaved,
     "The link to %1 did not end after the far Helmsaver's output: nothing was saved\nError %2"},
    {kLingerRestoreUnknown, "The link to %1 did not end after the far Helmsaver's output: the "
                            "restore there was made whole or not at all\nError %2"},
};

const mvtools::ConsoleMessages kOut(kMessages);

constexpr const char* kTool = "Helmsaver";

// The keys saved and the only ones restored, in this order; the first must exist.
const std::vector<std::string> kKeys = {
    MV_PRODUCT_KEY,
    MV_SERVICES_KEY "\\Outbearer\\Parameters",
    MV_SERVICES_KEY "\\Intakegate\\Parameters",
    MV_SERVICES_KEY "\\Fetchgate\\Parameters",
    MV_SERVICES_KEY "\\Foldergate\\Parameters",
    MV_SERVICES_KEY "\\Postwarden\\Parameters",
};

bool isRequired(const std::string& path) {
    return path == kKeys[0];
}

// Subkeys of the product key that are the running system's work, not its
// configuration: neither saved nor restored, and a restore leaves them be.
// A queued mailbox folder restored after its name got a new mailbox would
// name that mailbox's mail.
bool isTransient(const std::string& path, int depth, const std::string& name) {
    return depth == 1 && mv::ascii::equalsNoCase(path, kKeys[0]) &&
           mv::ascii::equalsNoCase(name, "MbxDeathRow");
}

struct CommandLine {
    std::string machine;
    bool restore = false;
    bool deleteOld = false;
    std::string file;     // "-": standard input or output
    long long bytes = -1; // the length a file read must have; -1: any
};

bool isStandardStream(const std::string& file) {
    return file == "-";
}

// Where a save to "-" writes the backup: standard output as it was when the
// tool started (its texts then go to standard error).
int dataFd = STDOUT_FILENO;

DWORD lastError() {
    DWORD e = GetLastError();
    return e != 0 ? e : ERROR_GEN_FAILURE;
}

// ---- raw values ----------------------------------------------------------
// CRegistryKey reads and writes only the three typed forms; a backup keeps
// every value's exact bytes, so these take the bytes through its open key.

BOOL queryRawValue(CRegistryKey& key, const std::string& name, Value& value) {
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key.GetKey(), name.c_str(), nullptr, &value.type, nullptr, &size);
    while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        value.data.resize(size);
        rc = RegQueryValueEx(key.GetKey(), name.c_str(), nullptr, &value.type,
                             reinterpret_cast<BYTE*>(value.data.data()), &size);
        if (rc == ERROR_SUCCESS) {
            value.data.resize(size);
            value.name = name;
            return TRUE;
        }
    }
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
}

// The names of a key's values, as long as the hive lets them be.
BOOL valueNames(CRegistryKey& key, std::vector<std::string>& names) {
    std::vector<char> name(MV_REG_MAX_VALUE_NAME + 1);
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(name.size());
        LONG rc = RegEnumValue(key.GetKey(), index, name.data(), &length, nullptr, nullptr, nullptr,
                               nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            return TRUE;
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return FALSE;
        }
        names.emplace_back(name.data(), length);
    }
}

BOOL setValue(CRegistryKey& key, const Value& value) {
    LONG rc = RegSetValueEx(key.GetKey(), value.name.c_str(), 0, value.type,
                            reinterpret_cast<const BYTE*>(value.data.data()),
                            static_cast<DWORD>(value.data.size()));
    if (rc == ERROR_SUCCESS)
        return TRUE;
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
}

// ---- the save's file -------------------------------------------------------

// A save writes a hidden scratch file beside its target, locked for as long
// as its writer lives, and links it to the target's name once whole.
constexpr const char* kScratchMark = ".helmsaver-";
constexpr size_t kScratchRandom = 6; // mkostemp's letters

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool isScratchName(const std::string& name) {
    size_t mark = std::strlen(kScratchMark);
    if (name.size() < 2 + mark + kScratchRandom || name[0] != '.')
        return false;
    return name.compare(name.size() - kScratchRandom - mark, mark, kScratchMark) == 0;
}

// Removes scratch files of earlier saves into folder whose writers are gone
// (killed before they ended): only this tool's pattern, only regular files
// of this user, only when their writer's lock can be taken.
void removeDeadScratch(const std::string& folder) {
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat st;
        if (!isScratchName(name) || fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat held;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            held.st_ino == st.st_ino && held.st_dev == st.st_dev)
            unlinkat(dirFd, name.c_str(), 0);
        close(fd);
    }
    closedir(dir);
}

// Makes path with text, whole or not at all, mode 0600, never over a file
// that is there; FALSE with the error.
BOOL createWhole(const std::string& path, const std::string& text) {
    std::string folder = folderOf(path);
    removeDeadScratch(folder);
    std::string base = path.substr(path.rfind('/') + 1);
    std::string scratch;
    int fd = -1;
    // Locked as soon as made; a file another save's clean-up took in that
    // moment (it has no name any more) is made again.
    for (int attempt = 0; fd < 0 && attempt < 5; ++attempt) {
        scratch = folder + "/." + base + kScratchMark + std::string(kScratchRandom, 'X');
        fd = mkostemp(scratch.data(), O_CLOEXEC);
        if (fd < 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        struct stat st;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    SetLastError(ERROR_SUCCESS);
    if (fchmod(fd, 0600) != 0)
        error = SetLastErrorFromErrno();
    else if (!MvWriteAll(fd, text.data(), text.size()))
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
    else if (fsync(fd) != 0)
        error = SetLastErrorFromErrno();
    bool ok = error == ERROR_SUCCESS;
    // link(), unlike rename(), fails on a name that is taken.
    if (ok && link(scratch.c_str(), path.c_str()) != 0) {
        error = SetLastErrorFromErrno();
        ok = false;
    }
    unlink(scratch.c_str());
    close(fd);
    if (!ok) {
        SetLastError(error);
        return FALSE;
    }
    MvSyncFolder(folder.c_str());
    return TRUE;
}

// ---- save ----------------------------------------------------------------

// Reads an open key (depth 1 for a saved key), its values and subkeys, into
// record; a failure leaves the path of the key it met (as the file would show
// it) in badKey. A subkey a restore would refuse (by its name or its depth)
// fails with ERROR_INVALID_DATA: a backup that cannot be restored is worse
// than none.
BOOL readKey(CRegistryKey& key, KeyRecord& record, const std::string& path, int depth,
             std::string& badKey) {
    badKey = path; // the key a failure names, until a subkey takes over
    std::vector<std::string> names;
    if (!valueNames(key, names))
        return FALSE;
    for (const std::string& name : names) {
        Value value;
        if (!queryRawValue(key, name, value))
            return FALSE;
        record.values.push_back(std::move(value));
    }
    DWORD index = 0;
    std::string name;
    key.BeginEnum(index);
    while (key.EnumSubKey(index, name)) {
        if (isTransient(path, depth, name))
            continue;
        std::string subPath =
            path + "\\" + helmsaver::escape(name, helmsaver::EscapeContext::KeyName);
        if (!helmsaver::isKeyName(name) || depth >= helmsaver::kMaxDepth) {
            badKey = subPath;
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        CRegistryKey sub;
        if (!sub.Open(key, name.c_str(), KEY_READ)) {
            badKey = subPath;
            return FALSE;
        }
        KeyRecord subRecord;
        subRecord.name = name;
        if (!readKey(sub, subRecord, subPath, depth + 1, badKey) || !sub.Close())
            return FALSE;
        badKey = path;
        record.subkeys.push_back(std::move(subRecord));
    }
    return GetLastError() == ERROR_NO_MORE_ITEMS;
}

// Writes a whole backup to the save's file and names its keys; to "-" the
// backup alone (the file names its keys).
DWORD writeBackup(const CommandLine& line, const std::string& text,
                  const std::vector<std::string>& saved) {
    if (isStandardStream(line.file)) {
        if (!MvWriteAll(dataFd, text.data(), text.size())) {
            DWORD error = lastError();
            kOut.printError(kCannotWrite, line.file.c_str(), error);
            return error;
        }
        return 0;
    }
    // Whole or not at all, never over a file, mode 0600: it holds password hashes.
    if (!createWhole(line.file, text)) {
        DWORD error = lastError();
        if (error == ERROR_FILE_EXISTS)
            error = ERROR_ALREADY_EXISTS;
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_NOT_FOUND ||
            error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED) {
            kOut.printError(kCannotCreate, line.file.c_str(), error);
            return error;
        }
        kOut.printError(kCannotWrite, line.file.c_str(), error);
        return error;
    }
    for (const std::string& path : saved)
        kOut.print(kKeySaved, path.c_str());
    return 0;
}

DWORD save(HKEY root, const CommandLine& line) {
    struct stat st;
    if (!isStandardStream(line.file) && lstat(line.file.c_str(), &st) == 0) {
        kOut.printError(kCannotCreate, line.file.c_str(), ERROR_ALREADY_EXISTS);
        return ERROR_ALREADY_EXISTS;
    }
    std::string text;
    std::vector<std::string> saved;
    {
        // One snapshot, so a configuration changed meanwhile is saved whole.
        MvRegReadGroup snapshot;
        for (const std::string& path : kKeys) {
            CRegistryKey key;
            if (!key.Open(root, path.c_str(), KEY_READ)) {
                DWORD error = lastError();
                if (!isRequired(path) && error == ERROR_FILE_NOT_FOUND)
                    continue;
                kOut.printError(kCannotOpenKey, path.c_str(), error);
                return error;
            }
            KeyRecord record;
            record.name = path;
            std::string badKey;
            if (!readKey(key, record, path, 1, badKey)) {
                DWORD error = lastError();
                kOut.printError(kCannotSaveKey, badKey.empty() ? path.c_str() : badKey.c_str(),
                                error);
                return error;
            }
            if (!key.Close()) {
                DWORD error = lastError();
                kOut.printError(kCannotCloseKey, path.c_str(), error);
                return error;
            }
            helmsaver::writeSection(record, text);
            saved.push_back(path);
        }
    }
    return writeBackup(line, text, saved);
}

// ---- mailboxes a replacing restore removes --------------------------------

// Lower-cased key paths a replacing restore leaves in place although the
// backup lacks them: mailboxes it removes afterwards the way an
// administrator's delete does, and the keys above them.
using Protected = std::set<std::string>;

// A mailbox by its stored names (domain "" for the default domain) and the
// path of its key.
struct Mailbox {
    std::string domain, name, path;
};

const KeyRecord* subRecord(const KeyRecord* record, const std::string& name) {
    if (record == nullptr)
        return nullptr;
    for (const KeyRecord& sub : record->subkeys)
        if (mv::ascii::equalsNoCase(sub.name, name))
            return &sub;
    return nullptr;
}

std::vector<std::string> subKeyNames(HKEY root, const std::string& path) {
    std::vector<std::string> names;
    CRegistryKey key;
    if (!key.Open(root, path.c_str(), KEY_READ))
        return names;
    DWORD index = 0;
    std::string name;
    key.BeginEnum(index);
    while (key.EnumSubKey(index, name))
        names.push_back(name);
    return names;
}

// The live mailboxes (of the default domain: the product key's MailUsers;
// of the others: Domains\<domain>\MailUsers) the product key's section
// does not hold. None without that section: a restore without it removes
// nothing there.
std::vector<Mailbox> mailboxesNotIn(HKEY root, const std::vector<KeyRecord>& sections) {
    const KeyRecord* product = nullptr;
    for (const KeyRecord& section : sections)
        if (isRequired(section.name))
            product = &section;
    std::vector<Mailbox> out;
    if (product == nullptr)
        return out;
    std::vector<std::pair<std::string, const KeyRecord*>> domains = {{"", product}};
    for (const std::string& domain : subKeyNames(root, kKeys[0] + "\\Domains"))
        domains.emplace_back(domain, subRecord(subRecord(product, "Domains"), domain));
    for (const auto& [domain, record] : domains) {
        std::string base = domain.empty() ? kKeys[0] : kKeys[0] + "\\Domains\\" + domain;
        const KeyRecord* saved = subRecord(record, "MailUsers");
        for (const std::string& name : subKeyNames(root, base + "\\MailUsers"))
            if (subRecord(saved, name) == nullptr)
                out.push_back({domain, name, base + "\\MailUsers\\" + name});
    }
    return out;
}

// The paths a restore keeps for these mailboxes: theirs and those above them.
Protected protect(const std::vector<Mailbox>& mailboxes) {
    Protected keep;
    for (const Mailbox& m : mailboxes)
        for (size_t end = m.path.size(); end != std::string::npos && end > kKeys[0].size();
             end = m.path.rfind('\\', end - 1))
            keep.insert(mv::ascii::lowerCase(m.path.substr(0, end)));
    return keep;
}

// Removes each mailbox as the mailbox tool's delete does (its folder set
// aside and queued for removal) and names it; a failure is told and the
// rest go on. Without a server none goes. Answers the mailboxes the server
// does not know: keys alone, which the restore may delete as they are.
std::vector<Mailbox> destroyMailboxes(const std::string& machine,
                                      const std::vector<Mailbox>& mailboxes) {
    std::vector<Mailbox> unknown;
    ServerHandle* server = OpenMailServer(machine.empty() ? nullptr : machine.c_str());
    if (server == nullptr) {
        kOut.printError(kCannotConnect, machine.empty() ? "this machine" : machine.c_str(),
                        lastError());
        return unknown;
    }
    // The managers the mailbox tool starts: the mailbox store's plug-ins decide.
    ManagerInitBlock domainBlock{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ManagerInitBlock mailboxBlock = domainBlock;
    bool domainsUp = InitDomainManager(&domainBlock) != FALSE;
    DWORD managerError = domainsUp ? ERROR_SUCCESS : lastError();
    bool mailboxesUp = domainsUp && InitMailboxManager(&mailboxBlock) != FALSE;
    if (domainsUp && !mailboxesUp)
        managerError = lastError();
    for (const Mailbox& m : mailboxes) {
        std::string shown = m.domain.empty() ? m.name : m.name + "@" + m.domain;
        if (!mailboxesUp) {
            kOut.printError(kCannotRemoveMailbox, shown.c_str(), managerError);
            continue;
        }
        if (DestroyMailbox(server, m.name.c_str(), m.domain.c_str(), TRUE, DeletionReasonUtility)) {
            kOut.print(kMailboxRemoved, shown.c_str());
            continue;
        }
        DWORD error = lastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_NO_SUCH_DOMAIN)
            unknown.push_back(m);
        else
            kOut.printError(kCannotRemoveMailbox, shown.c_str(), error);
    }
    if (mailboxesUp)
        TermMailboxManager();
    if (domainsUp)
        TermDomainManager();
    CloseMailServer(server);
    return unknown;
}

// A value of a record by name; nullptr when it holds none.
const Value* valueOf(const KeyRecord* record, const char* name) {
    if (record == nullptr)
        return nullptr;
    for (const Value& v : record->values)
        if (mv::ascii::equalsNoCase(v.name, name))
            return &v;
    return nullptr;
}

std::string textOf(const Value* value) {
    if (value == nullptr || (value->type != REG_SZ && value->type != REG_EXPAND_SZ))
        return "";
    return value->data.substr(0, value->data.find('\0'));
}

// Whether a record holds a stored password (a hash and a sealed form).
bool holdsPassword(const KeyRecord& record) {
    if (valueOf(&record, "Password") != nullptr || valueOf(&record, "Password1") != nullptr)
        return true;
    for (const KeyRecord& sub : record.subkeys)
        if (holdsPassword(sub))
            return true;
    return false;
}

void warn(unsigned id, const std::string& insert1, const std::string& insert2 = "") {
    std::fprintf(stderr, "%s\n", kOut.format(id, insert1.c_str(), insert2.c_str()).c_str());
}

// The server's spool folder, as the list store reads it; "" when unknown.
// Asked only when needed: opening the server makes keys of its own.
std::string spoolFolder() {
    std::string spool;
    if (ServerHandle* server = OpenMailServer(nullptr)) {
        std::vector<char> buffer(4096, '\0');
        DWORD size = static_cast<DWORD>(buffer.size());
        if (GetMailServerProperty(server, nullptr, "MailSpoolDir", buffer.data(), &size, nullptr))
            spool.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        CloseMailServer(server);
    }
    while (spool.size() > 1 && spool.back() == '/')
        spool.pop_back();
    return spool;
}

// The member file of each restored list whose members are kept in a text
// file, as the list store finds it: "File" in the list's Members key (a bare
// name in the list's request folder under the spool's "lists" folder, or a
// path as given), else "<list>.txt".
std::vector<std::pair<std::string, std::string>> memberFiles(const KeyRecord& product) {
    std::string spool;
    bool spoolRead = false;
    std::vector<std::pair<std::string, const KeyRecord*>> domains = {{"", &product}};
    if (const KeyRecord* all = subRecord(&product, "Domains"))
        for (const KeyRecord& d : all->subkeys)
            domains.emplace_back(d.name, &d);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [domain, record] : domains) {
        const KeyRecord* lists = subRecord(record, "Lists");
        for (const KeyRecord& list : lists != nullptr ? lists->subkeys : std::vector<KeyRecord>{}) {
            const Value* kind = valueOf(&list, "ListMembership");
            if (kind == nullptr || kind->type != REG_DWORD ||
                kind->data != std::string("\2\0\0\0", 4))
                continue;
            std::string file = textOf(valueOf(subRecord(&list, "Members"), "File"));
            if (file.empty())
                file = mv::ascii::lowerCase(list.name) + ".txt";
            if (file.find('/') == std::string::npos) {
                if (!spoolRead)
                    spool = spoolFolder();
                spoolRead = true;
                if (spool.empty())
                    continue;
                std::string dir = spool + "/lists/";
                if (!domain.empty())
                    dir += "~" + mv::ascii::lowerCase(domain) + "/";
                file = dir + mv::ascii::lowerCase(list.name) + "-request/" + file;
            }
            out.emplace_back(domain.empty() ? list.name : list.name + "@" + domain, file);
        }
    }
    return out;
}

// What a backup does not hold but the restored configuration needs, told
// on stderr: the key the stored passwords were sealed with, and the member
// files of text-file lists.
void warnMissingFiles(const CommandLine& line, const std::vector<KeyRecord>& sections) {
    if (!line.machine.empty())
        return; // another machine's files are out of reach
    struct stat st;
    for (const KeyRecord& section : sections) {
        if (!isRequired(section.name))
            continue;
        std::string keyFile = std::string(MvGetRoot()) + "/keys/password.key";
        if (holdsPassword(section) && stat(keyFile.c_str(), &st) != 0)
            warn(kNoKeyFile, keyFile);
        for (const auto& [list, file] : memberFiles(section))
            if (stat(file.c_str(), &st) != 0)
                warn(kNoMemberFile, file, list);
    }
}

// ---- restore -------------------------------------------------------------

// Whether a live value already holds what the backup brings.
bool holds(CRegistryKey& key, const Value& wanted) {
    Value live;
    return queryRawValue(key, wanted.name, live) && live.type == wanted.type &&
           live.data == wanted.data;
}

// Writes record into key. With replace, what the record does not hold goes
// first, each missing subtree in one delete; keys the record holds are kept
// and rewritten in place, never deleted and made again, so a reader with one
// of them open reads on through the restore instead of meeting a deleted
// key. Transient subkeys, protected keys and live runtime values stay as they
// are; values that already hold the backup's bytes are not written again. A
// failure leaves the path of the key it met in badKey.
BOOL applyRecord(CRegistryKey& key, const KeyRecord& record, const std::string& path, int depth,
                 bool replace, const Protected& keep, std::string& badKey) {
    badKey = path;
    if (replace) {
        std::vector<std::string> names;
        DWORD index = 0;
        std::string name;
        key.BeginEnum(index);
        while (key.EnumSubKey(index, name))
            names.push_back(name);
        if (GetLastError() != ERROR_NO_MORE_ITEMS)
            return FALSE;
        for (const std::string& n : names) {
            bool kept = isTransient(path, depth, n) ||
                        keep.count(mv::ascii::lowerCase(path + "\\" + n)) != 0;
            for (const KeyRecord& sub : record.subkeys)
                kept = kept || mv::ascii::equalsNoCase(sub.name, n);
            if (kept)
                continue;
            LONG rc = RegDeleteTree(key.GetKey(), n.c_str());
            if (rc != ERROR_SUCCESS) {
                badKey = path + "\\" + n;
                SetLastError(static_cast<DWORD>(rc));
                return FALSE;
            }
        }
        names.clear();
        if (!valueNames(key, names))
            return FALSE;
        for (const std::string& n : names) {
            // The id counter too: it lands at once, beside running services.
            bool kept = MvRegIsRuntimeValue(n.c_str()) != FALSE;
            for (const Value& v : record.values)
                kept = kept || mv::ascii::equalsNoCase(v.name, n);
            if (!kept && !key.DeleteValue(n.c_str()))
                return FALSE;
        }
    }
    for (const Value& v : record.values) {
        Value live;
        if (helmsaver::isMailCount(v.name))
            continue; // the folder's mail, not the backup's
        if (helmsaver::isRuntimeValue(v.name) && queryRawValue(key, v.name, live))
            continue; // the service's count of now, not the backup's
        // Never below the ids the services have taken.
        if (helmsaver::counterKind(path, v.name) == helmsaver::CounterKind::Id &&
            queryRawValue(key, v.name, live) && live.type == REG_DWORD && v.type == REG_DWORD &&
            live.data.size() == sizeof(DWORD) && v.data.size() == sizeof(DWORD)) {
            DWORD now = 0, saved = 0;
            std::memcpy(&now, live.data.data(), sizeof now);
            std::memcpy(&saved, v.data.data(), sizeof saved);
            if (saved <= now)
                continue;
        }
        if (!holds(key, v) && !setValue(key, v))
            return FALSE;
    }
    for (const KeyRecord& sub : record.subkeys) {
        // An old backup may hold a transient key: it is passed over.
        if (isTransient(path, depth, sub.name))
            continue;
        std::string subPath = path + "\\" + sub.name;
        CRegistryKey subKey;
        if (!subKey.Create(key, sub.name.c_str(), KEY_ALL_ACCESS)) {
            badKey = subPath;
            return FALSE;
        }
        if (!applyRecord(subKey, sub, subPath, depth + 1, replace, keep, badKey) || !subKey.Close())
            return FALSE;
        badKey = path;
    }
    return TRUE;
}

// Reads a file, or standard input for "-"; with bytes >= 0 the text must be
// that long (a stream cut short is no backup, even where it ends between
// sections).
bool readWholeFile(const std::string& path, long long bytes, std::string& text) {
    int fd = isStandardStream(path) ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DWORD error = errno == ENOENT   ? ERROR_FILE_NOT_FOUND
                      : errno == EACCES ? ERROR_ACCESS_DENIED
                                        : ERROR_OPEN_FAILED;
        kOut.printError(kCannotOpenFile, path.c_str(), error);
        SetLastError(error);
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            kOut.printError(kCannotRead, path.c_str(), ERROR_READ_FAULT);
            SetLastError(ERROR_READ_FAULT);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (bytes >= 0 && text.size() > static_cast<unsigned long long>(bytes))
            break;
    }
    close(fd);
    if (bytes >= 0 && text.size() != static_cast<unsigned long long>(bytes)) {
        kOut.printError(kCannotRead, path.c_str(), ERROR_HANDLE_EOF);
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    return true;
}

// Applies the sections inside the open transaction; the error or 0.
DWORD applyAll(HKEY root, const std::vector<KeyRecord>& sections, bool deleteOld,
               const Protected& keep, std::vector<std::string>& restored) {
    for (const KeyRecord& section : sections) {
        CRegistryKey key;
        if (!key.Open(root, section.name.c_str(), KEY_ALL_ACCESS)) {
            DWORD error = lastError();
            kOut.printError(kCannotOpenKey, section.name.c_str(), error);
            if (!isRequired(section.name) && error == ERROR_FILE_NOT_FOUND)
                continue;
            return error;
        }
        std::string badKey;
        if (!applyRecord(key, section, section.name, 1, deleteOld, keep, badKey)) {
            DWORD error = lastError();
            kOut.printError(kCannotLoadKey, badKey.c_str(), error);
            return error;
        }
        if (!key.Close()) {
            DWORD error = lastError();
            kOut.printError(kCannotCloseKey, section.name.c_str(), error);
            return error;
        }
        restored.push_back(section.name);
    }
    return 0;
}

// One restore of the sections in one hive transaction: a failure or a kill
// leaves the hive as it was. With deleteOld, the mailboxes the backup lacks
// (but those in `unknown`), as the transaction finds them, keep their keys
// and are answered in `kept`. The error or 0.
DWORD restoreOnce(HKEY root, const std::vector<KeyRecord>& sections, bool deleteOld,
                  const std::vector<Mailbox>& unknown, std::vector<Mailbox>& kept,
                  std::vector<std::string>& restored) {
    mv::HiveTransaction transaction(root);
    LONG rc = transaction.begin();
    if (rc != ERROR_SUCCESS) {
        kOut.printError(kCannotLoadKey, kKeys[0].c_str(), static_cast<DWORD>(rc));
        return static_cast<DWORD>(rc);
    }
    kept.clear();
    if (deleteOld)
        for (Mailbox& m : mailboxesNotIn(root, sections)) {
            bool known = true;
            for (const Mailbox& u : unknown)
                known = known && !mv::ascii::equalsNoCase(u.path, m.path);
            if (known)
                kept.push_back(std::move(m));
        }
    Protected keep = protect(kept);
    // The counters as they stand now, so that the backup's older ones never
    // move them back.
    helmsaver::Counters counters;
    rc = helmsaver::readCounters(root, kKeys, &counters);
    if (rc != ERROR_SUCCESS) {
        kOut.printError(kCannotLoadKey, kKeys[0].c_str(), static_cast<DWORD>(rc));
        return static_cast<DWORD>(rc);
    }
    restored.clear();
    DWORD error = applyAll(root, sections, deleteOld, keep, restored);
    if (error == 0) {
        rc = helmsaver::keepCountersAhead(root, kKeys, counters);
        if (rc != ERROR_SUCCESS) {
            error = static_cast<DWORD>(rc);
            kOut.printError(kCannotLoadKey, kKeys[0].c_str(), error);
        }
    }
    if (error != 0) {
        transaction.rollback();
        return error;
    }
    rc = transaction.commit();
    if (rc != ERROR_SUCCESS) {
        kOut.printError(kCannotLoadKey, restored.empty() ? kKeys[0].c_str() : restored[0].c_str(),
                        static_cast<DWORD>(rc));
        return static_cast<DWORD>(rc);
    }
    return 0;
}

// Parses a whole backup; a refusal is told with its line.
bool parseChecked(const std::string& text, const std::string& file,
                  helmsaver::ParseResult& parsed) {
    parsed = helmsaver::parseBackup(text, kKeys);
    if (parsed.refusal == helmsaver::Refusal::None)
        return true;
    if (parsed.refusal == helmsaver::Refusal::UnexpectedLine)
        kOut.print(kUnexpectedLine, parsed.what.c_str());
    else if (parsed.refusal == helmsaver::Refusal::UnexpectedKey)
        kOut.print(kUnexpectedKey, parsed.what.c_str());
    else
        kOut.printError(kCannotLoadKey, parsed.what.c_str(), parsed.error);
    kOut.print(kAtLine, std::to_string(parsed.line).c_str(), file.c_str());
    return false;
}

// The backup file read whole and parsed; ERROR_SUCCESS or what stops it,
// said on stderr.
DWORD readChecked(const CommandLine& line, std::string& text, helmsaver::ParseResult& parsed) {
    if (!readWholeFile(line.file, line.bytes, text))
        return lastError();
    return parseChecked(text, line.file, parsed) ? ERROR_SUCCESS : parsed.error;
}

DWORD restore(HKEY root, const CommandLine& line) {
    // The whole file is checked before anything is written.
    std::string text;
    helmsaver::ParseResult parsed;
    if (DWORD error = readChecked(line, text, parsed); error != ERROR_SUCCESS)
        return error;
    // Mailboxes the backup lacks keep their keys through the restore and
    // then go as an administrator's delete takes them, folder and all: a
    // mailbox made again under the name never finds their mail.
    std::vector<Mailbox> removed;
    std::vector<std::string> restored;
    DWORD error = restoreOnce(root, parsed.sections, line.deleteOld, {}, removed, restored);
    if (error != 0)
        return error;
    if (!removed.empty()) {
        std::vector<Mailbox> unknown = destroyMailboxes(line.machine, removed);
        // What the backup lacks around them goes now; a mailbox still there
        // (its delete failed, or it was made meanwhile) stays with its keys.
        std::vector<Mailbox> left;
        error = restoreOnce(root, parsed.sections, true, unknown, left, restored);
        if (error != 0)
            return error;
    }
    for (const std::string& path : restored)
        kOut.print(kKeyRestored, path.c_str());
    if (restored.empty())
        kOut.print(kNothingRestored);
    warnMissingFiles(line, parsed.sections);
    return 0;
}

// ---- another machine -------------------------------------------------------
// The far machine's own Helmsaver does the whole job in one ssh start: a
// save streams the backup back, a restore gets it whole before it begins its
// one local transaction there, so no lock there waits on this link and the
// far mailboxes go from the far disk.

constexpr size_t kMaxBackup = 256u << 20;
constexpr size_t kMaxMessages = 16u << 20;
// farFailure's answer for a far Helmsaver that predates "-", said nothing yet.
constexpr DWORD kOlderFarEnd = ~DWORD{0};

void passOn(FILE* to, const std::string& text) {
    if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// The far run's stderr to stderr, and what was left out of it.
void passOnErrors(const CommandLine& line, const MvRemoteRun& run) {
    std::fflush(stdout);
    passOn(stderr, run.err);
    if (run.errDropped != 0)
        warn(kMessagesDropped, std::to_string(run.errDropped), line.machine);
}

// The failures a far run shares between save and restore, told; 0 when it
// ran to its end and the far Helmsaver's exit status is in run.exitStatus.
DWORD farFailure(const CommandLine& line, LONG rc, const MvRemoteRun& run, bool restoring,
                 size_t inputSize) {
    const char* machine = line.machine.c_str();
    if (rc == ERROR_BAD_NETPATH) {
        kOut.printError(kCannotConnect, machine, ERROR_BAD_NETPATH);
        return ERROR_BAD_NETPATH;
    }
    if (rc != ERROR_SUCCESS && run.lingered) {
        // Its output came whole, but not how it ended.
        if (restoring)
            passOn(stdout, run.out);
        passOnErrors(line, run);
        kOut.printError(restoring ? kLingerRestoreUnknown : kLingerNothingSaved, machine,
                        ERROR_UNEXP_NET_ERR);
        return ERROR_UNEXP_NET_ERR;
    }
    if (rc != ERROR_SUCCESS || run.exitStatus == 255) {
        passOnErrors(line, run);
        // ssh read none of a restore's input, or a save got nothing: it
        // never reached the far end's Helmsaver.
        bool neverThere = restoring ? run.inputRead == 0 : run.out.empty();
        if (rc == ERROR_SUCCESS && neverThere) {
            kOut.printError(kCannotConnect, machine, ERROR_BAD_NETPATH);
            return ERROR_BAD_NETPATH;
        }
        if (!restoring)
            kOut.printError(kLostNothingSaved, machine, ERROR_UNEXP_NET_ERR);
        else if (run.inputRead < inputSize)
            kOut.printError(kLostNothingRestored, machine, ERROR_UNEXP_NET_ERR);
        else
            kOut.printError(kLostRestoreUnknown, machine, ERROR_UNEXP_NET_ERR);
        return ERROR_UNEXP_NET_ERR;
    }
    kOut.print(kConnected, machine);
    if (run.exitStatus == 127 || run.exitStatus == 126) {
        // The far shell found no Helmsaver on that login's PATH.
        passOnErrors(line, run);
        kOut.printError(kCannotRunFar, machine, ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    }
    const std::string older = "Unrecognised argument: -";
    if (run.exitStatus == static_cast<int>(ERROR_INVALID_PARAMETER) &&
        (run.out.find(older) != std::string::npos || run.err.find(older) != std::string::npos)) {
        // A save the caller can still make over the registry link.
        if (!restoring)
            return kOlderFarEnd;
        kOut.printError(kFarTooOld, machine, ERROR_NOT_SUPPORTED);
        return ERROR_NOT_SUPPORTED;
    }
    return 0;
}

DWORD remoteSave(const CommandLine& line) {
    struct stat st;
    if (!isStandardStream(line.file) && lstat(line.file.c_str(), &st) == 0) {
        kOut.printError(kCannotCreate, line.file.c_str(), ERROR_ALREADY_EXISTS);
        return ERROR_ALREADY_EXISTS;
    }
    MvRemoteRun run;
    LONG rc = MvRemoteProgram(line.machine.c_str(), {kTool, "-"}, "", kMaxBackup, &run);
    DWORD error = farFailure(line, rc, run, false, 0);
    if (error == kOlderFarEnd) {
        // An older Helmsaver there: the save reads key by key, slowly.
        HKEY root = nullptr;
        rc = RegConnectRegistry(line.machine.c_str(), HKEY_LOCAL_MACHINE, &root);
        if (rc != ERROR_SUCCESS) {
            kOut.printError(kCannotConnect, line.machine.c_str(), static_cast<DWORD>(rc));
            return static_cast<DWORD>(rc);
        }
        error = save(root, line);
        RegCloseKey(root);
        return error;
    }
    if (error != 0)
        return error;
    if (run.exitStatus != 0) {
        // Its texts came on stderr, as its stdout carried the backup.
        passOnErrors(line, run);
        return static_cast<DWORD>(run.exitStatus);
    }
    // Checked as a restore would read it, so a file made here can be restored.
    helmsaver::ParseResult parsed = helmsaver::parseBackup(run.out, kKeys);
    if (parsed.refusal != helmsaver::Refusal::None || parsed.sections.empty() ||
        !isRequired(parsed.sections[0].name)) {
        passOnErrors(line, run);
        kOut.printError(kNotABackup, line.machine.c_str(), ERROR_INVALID_DATA);
        return ERROR_INVALID_DATA;
    }
    passOnErrors(line, run);
    std::vector<std::string> saved;
    for (const KeyRecord& section : parsed.sections)
        saved.push_back(section.name);
    return writeBackup(line, run.out, saved);
}

DWORD remoteRestore(const CommandLine& line) {
    // Refused here, naming this file's line, before anything travels.
    std::string text;
    helmsaver::ParseResult parsed;
    if (DWORD error = readChecked(line, text, parsed); error != ERROR_SUCCESS)
        return error;
    std::vector<std::string> words = {kTool, "-restore"};
    if (line.deleteOld)
        words.emplace_back("-deleteold");
    for (std::string w : {std::string("-bytes"), std::to_string(text.size()), std::string("-")})
        words.push_back(w);
    MvRemoteRun run;
    LONG rc = MvRemoteProgram(line.machine.c_str(), words, text, kMaxMessages, &run);
    if (DWORD error = farFailure(line, rc, run, true, text.size()))
        return error;
    passOn(stdout, run.out);
    passOnErrors(line, run);
    return static_cast<DWORD>(run.exitStatus);
}

// ---- main ----------------------------------------------------------------

bool parse(int argc, char** argv, CommandLine& line) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-' || isStandardStream(a)) {
            line.file = a; // later arguments are ignored
            break;
        }
        if (mv::ascii::equalsNoCase(a, "-machine")) {
            if (++i >= argc) {
                kOut.print(kNoMachine);
                return false;
            }
            line.machine = argv[i];
        } else if (mv::ascii::equalsNoCase(a, "-restore")) {
            line.restore = true;
        } else if (mv::ascii::equalsNoCase(a, "-deleteold")) {
            line.deleteOld = true;
        } else if (mv::ascii::equalsNoCase(a, "-bytes") && i + 1 < argc &&
                   std::strspn(argv[i + 1], "0123456789") == std::strlen(argv[i + 1]) &&
                   std::strlen(argv[i + 1]) != 0 && std::strlen(argv[i + 1]) <= 18) {
            line.bytes = std::stoll(argv[++i]);
        } else if (mv::ascii::equalsNoCase(a, "-version")) {
            kOut.printVersion();
        } else {
            kOut.print(kUnrecognised, a);
            return false;
        }
    }
    if (line.file.empty()) {
        kOut.print(kNoFilename);
        return false;
    }
    return true;
}

// A save to "-": the backup goes to standard output as it was, and every
// text (-version's among them) to standard error.
void keepStdoutForData(int argc, char** argv) {
    bool toStdout = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (mv::ascii::equalsNoCase(a, "-restore"))
            return;
        if (mv::ascii::equalsNoCase(a, "-machine") || mv::ascii::equalsNoCase(a, "-bytes")) {
            ++i;
        } else if (a[0] != '-' || isStandardStream(a)) {
            toStdout = isStandardStream(a); // as parse takes the file name
            break;
        }
    }
    if (!toStdout)
        return;
    std::fflush(stdout);
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0)
        dataFd = fd;
}

DWORD run(int argc, char** argv) {
    keepStdoutForData(argc, argv);
    const char* program = mvtools::programName(argc, argv, kTool);
    CommandLine line;
    if (argc < 2 || !parse(argc, argv, line)) {
        kOut.print(kUsage, program);
        return ERROR_INVALID_PARAMETER;
    }
    if (!line.machine.empty() && !MvIsLocalMachine(line.machine.c_str()))
        return line.restore ? remoteRestore(line) : remoteSave(line);
    HKEY root = HKEY_LOCAL_MACHINE;
    if (line.machine.empty()) {
        // A save or restore never makes a root where there is none.
        DWORD error = 0;
        if (!mvtools::localInstallation(kTool, &error)) {
            kOut.printError(kCannotConnect, "this machine", error);
            return error;
        }
    } else {
        LONG rc = RegConnectRegistry(line.machine.c_str(), HKEY_LOCAL_MACHINE, &root);
        if (rc != ERROR_SUCCESS) {
            kOut.printError(kCannotConnect, line.machine.c_str(), static_cast<DWORD>(rc));
            return static_cast<DWORD>(rc);
        }
        kOut.print(kConnected, line.machine.c_str());
    }
    DWORD result = line.restore ? restore(root, line) : save(root, line);
    if (root != HKEY_LOCAL_MACHINE)
        RegCloseKey(root);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (mvhelp::PrintIfAsked(argc, argv))
        return 0;
    return mvtools::exitStatus(kTool, run(argc, argv));
}
