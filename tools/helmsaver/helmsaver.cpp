// Helmsaver: saves the server's configuration keys into a text file and
// restores them from one.
#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/regkey/registry_key.h"
#include "mervane.h"
#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/fd_io.h"
#include "platform/registry.h"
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
    std::string file;
};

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

BOOL setValue(CRegistryKey& key, const Value& value) {
    LONG rc = RegSetValueEx(key.GetKey(), value.name.c_str(), 0, value.type,
                            reinterpret_cast<const BYTE*>(value.data.data()),
                            static_cast<DWORD>(value.data.size()));
    if (rc == ERROR_SUCCESS)
        return TRUE;
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
}

// ---- save ----------------------------------------------------------------

// Reads an open key (depth 1 for a saved key), its values and subkeys, into
// record. A subkey a restore would refuse (by its name or its depth) fails
// with ERROR_INVALID_DATA and its path (as the file would show it) in
// badKey: a backup that cannot be restored is worse than none.
BOOL readKey(CRegistryKey& key, KeyRecord& record, const std::string& path, int depth,
             std::string& badKey) {
    DWORD index = 0;
    std::string name;
    DWORD type = 0;
    key.BeginEnum(index);
    while (key.EnumValue(index, name, type)) {
        Value value;
        if (!queryRawValue(key, name, value))
            return FALSE;
        record.values.push_back(std::move(value));
    }
    if (GetLastError() != ERROR_NO_MORE_ITEMS)
        return FALSE;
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
        if (!sub.Open(key, name.c_str(), KEY_READ))
            return FALSE;
        KeyRecord subRecord;
        subRecord.name = name;
        if (!readKey(sub, subRecord, subPath, depth + 1, badKey) || !sub.Close())
            return FALSE;
        record.subkeys.push_back(std::move(subRecord));
    }
    return GetLastError() == ERROR_NO_MORE_ITEMS;
}

DWORD save(HKEY root, const CommandLine& line) {
    struct stat st;
    if (lstat(line.file.c_str(), &st) == 0) {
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
    // Whole or not at all, never over a file, mode 0600: it holds password hashes.
    if (!MvCreateFileWhole(line.file.c_str(), 0600, text.data(), text.size())) {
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

// ---- restore -------------------------------------------------------------

// Writes record into key. With replace, what the record does not hold goes
// first; keys the record holds are kept and rewritten in place, never deleted
// and made again, so a reader with one of them open reads on through the
// restore instead of meeting a deleted key. Transient subkeys stay as they are.
BOOL applyRecord(CRegistryKey& key, const KeyRecord& record, const std::string& path, int depth,
                 bool replace) {
    if (replace) {
        std::vector<std::string> names;
        DWORD index = 0, type = 0;
        std::string name;
        key.BeginEnum(index);
        while (key.EnumSubKey(index, name))
            names.push_back(name);
        if (GetLastError() != ERROR_NO_MORE_ITEMS)
            return FALSE;
        for (const std::string& n : names) {
            bool kept = isTransient(path, depth, n);
            for (const KeyRecord& sub : record.subkeys)
                kept = kept || mv::ascii::equalsNoCase(sub.name, n);
            if (!kept && !key.DeleteSubKey(n.c_str(), TRUE))
                return FALSE;
        }
        names.clear();
        key.BeginEnum(index);
        while (key.EnumValue(index, name, type))
            names.push_back(name);
        if (GetLastError() != ERROR_NO_MORE_ITEMS)
            return FALSE;
        for (const std::string& n : names) {
            bool kept = false;
            for (const Value& v : record.values)
                kept = kept || mv::ascii::equalsNoCase(v.name, n);
            if (!kept && !key.DeleteValue(n.c_str()))
                return FALSE;
        }
    }
    for (const Value& v : record.values)
        if (!setValue(key, v))
            return FALSE;
    for (const KeyRecord& sub : record.subkeys) {
        // An old backup may hold a transient key: it is passed over.
        if (isTransient(path, depth, sub.name))
            continue;
        CRegistryKey subKey;
        if (!subKey.Create(key, sub.name.c_str(), KEY_ALL_ACCESS) ||
            !applyRecord(subKey, sub, path + "\\" + sub.name, depth + 1, replace) ||
            !subKey.Close())
            return FALSE;
    }
    return TRUE;
}

bool readWholeFile(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    }
    close(fd);
    return true;
}

// Applies the sections inside the open transaction; the error or 0.
DWORD applyAll(HKEY root, const std::vector<KeyRecord>& sections, bool deleteOld,
               std::vector<std::string>& restored) {
    for (const KeyRecord& section : sections) {
        CRegistryKey key;
        if (!key.Open(root, section.name.c_str(), KEY_ALL_ACCESS)) {
            DWORD error = lastError();
            kOut.printError(kCannotOpenKey, section.name.c_str(), error);
            if (!isRequired(section.name) && error == ERROR_FILE_NOT_FOUND)
                continue;
            return error;
        }
        if (!applyRecord(key, section, section.name, 1, deleteOld)) {
            DWORD error = lastError();
            kOut.printError(kCannotLoadKey, section.name.c_str(), error);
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

DWORD restore(HKEY root, const CommandLine& line) {
    std::string text;
    if (!readWholeFile(line.file, text))
        return lastError();
    // The whole file is checked before anything is written.
    helmsaver::ParseResult parsed = helmsaver::parseBackup(text, kKeys);
    if (parsed.refusal != helmsaver::Refusal::None) {
        if (parsed.refusal == helmsaver::Refusal::UnexpectedLine)
            kOut.print(kUnexpectedLine, parsed.what.c_str());
        else if (parsed.refusal == helmsaver::Refusal::UnexpectedKey)
            kOut.print(kUnexpectedKey, parsed.what.c_str());
        else
            kOut.printError(kCannotLoadKey, parsed.what.c_str(), parsed.error);
        kOut.print(kAtLine, std::to_string(parsed.line).c_str(), line.file.c_str());
        return parsed.error;
    }
    // One transaction: a failure or a kill leaves the hive as it was.
    mv::HiveTransaction transaction(root);
    LONG rc = transaction.begin();
    if (rc != ERROR_SUCCESS) {
        kOut.printError(kCannotLoadKey, kKeys[0].c_str(), static_cast<DWORD>(rc));
        return static_cast<DWORD>(rc);
    }
    // The counters as they stand now, so that the backup's older ones never
    // move them back.
    helmsaver::Counters counters;
    rc = helmsaver::readCounters(root, kKeys, &counters);
    if (rc != ERROR_SUCCESS) {
        kOut.printError(kCannotLoadKey, kKeys[0].c_str(), static_cast<DWORD>(rc));
        return static_cast<DWORD>(rc);
    }
    std::vector<std::string> restored;
    DWORD error = applyAll(root, parsed.sections, line.deleteOld, restored);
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
    for (const std::string& path : restored)
        kOut.print(kKeyRestored, path.c_str());
    if (restored.empty())
        kOut.print(kNothingRestored);
    return 0;
}

// ---- main ----------------------------------------------------------------

bool parse(int argc, char** argv, CommandLine& line) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') {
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

DWORD run(int argc, char** argv) {
    const char* program = mvtools::programName(argc, argv, kTool);
    CommandLine line;
    if (argc < 2 || !parse(argc, argv, line)) {
        kOut.print(kUsage, program);
        return ERROR_INVALID_PARAMETER;
    }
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
