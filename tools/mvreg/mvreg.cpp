// mvreg: read, change, export and import the configuration hive from the command line.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/names.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "tools/mvreg/known_values.h"
#include "tools/mvreg/regtext.h"
#include "tools/mvreg/serve.h"
#include "program_help.h"

namespace {

// The usage text: the help part of the manual source (manual.md).
constexpr const char* kUsage = mvhelp::kText;

// Exit statuses: main returns kFailed when a HiveError or a standard exception ends the run or
// when stdout cannot be written, and kBadInput for a UsageError. Scripts can so tell a wrong
// command line from a hive that refused the work.
constexpr int kFailed = 1;
constexpr int kBadInput = 2;
constexpr int kNoServer = 212; // as the other tools exit for a root without a server

// Thrown for faults in what the caller supplied: arguments, key paths, data or an import file. It
// does not derive from std::exception, so main needs its own catch clause for it, which adds the
// hint about --help.
struct UsageError {
    std::string message;
};
// Thrown when the hive itself fails or lacks the key or value asked for. Like UsageError it is no
// std::exception and relies on its own catch clause in main.
struct HiveError {
    std::string message;
};

std::string errorText(LONG rc) {
    switch (rc) {
    case ERROR_FILE_NOT_FOUND:
        return "not found";
    case ERROR_ACCESS_DENIED:
        return "access denied";
    case ERROR_KEY_DELETED:
        return "the key was deleted";
    case ERROR_BUSY:
        return "the hive is busy";
    case ERROR_CANTOPEN:
        return "the hive cannot be opened";
    case ERROR_REGISTRY_CORRUPT:
        return "the hive file is damaged";
    case ERROR_DISK_FULL:
        return "the disk is full";
    case ERROR_INVALID_PARAMETER:
        return "invalid name or data";
    default:
        return "error " + std::to_string(rc);
    }
}

// Turns a registry error code into a HiveError. Being [[noreturn]], it lets callers go on after
// the check as if the call had succeeded, so it must keep throwing on every path.
[[noreturn]] void refuse(const std::string& what, LONG rc) {
    throw HiveError{what + ": " + errorText(rc) + " (error " + std::to_string(rc) + ")"};
}

// A parsed KEY argument.
struct KeyPath {
    // The order of these fields matters, because cmdImport fills a KeyPath by position instead of
    // going through parseKey.
    HKEY root;
    std::string rootName; // "HKLM" or "HKCU"
    std::vector<std::string> names;
    std::string text; // as given, for messages

    // Joins the names with backslashes and leaves the root out, since the registry calls take the
    // root as a separate handle. A path that is only a root gives an empty string.
    std::string sub() const {
        std::string out;
        for (const std::string& n : names)
            out += (out.empty() ? "" : "\\") + n;
        return out;
    }
};

// Splits KEY at its backslashes: the part before the first one picks the root, and each later part
// becomes one name. "HKLM" alone is valid and leaves names empty, while "HKLM\" and "HKLM\a\\b"
// are refused for an empty name.
KeyPath parseKey(const std::string& arg) {
    KeyPath k;
    k.text = arg;
    size_t cut = arg.find('\\');
    switch (regtext::rootOf(arg.substr(0, cut))) {
    case regtext::Root::Machine:
        k.root = HKEY_LOCAL_MACHINE;
        k.rootName = "HKLM";
        break;
    case regtext::Root::User:
        k.root = HKEY_CURRENT_USER;
        k.rootName = "HKCU";
        break;
    default:
        throw UsageError{"bad key '" + arg + "': it must start with HKLM\\ or HKCU\\"};
    }
    while (cut != std::string::npos) {
        size_t next = arg.find('\\', cut + 1);
        // For "HKLM\A\B" the first round has cut at 4 and next at 6, so the name has 6 - 4 - 1 = 1
        // character. In the last round next is npos, which substr takes as "to the end" and which
        // then ends the loop.
        std::string name = arg.substr(cut + 1, next == std::string::npos ? next : next - cut - 1);
        if (name.empty())
            throw UsageError{"bad key '" + arg + "': an empty name between backslashes"};
        if (name.size() > MV_REG_MAX_KEY_NAME)
            throw UsageError{"bad key '" + arg + "': a name longer than 255 characters"};
        k.names.push_back(name);
        cut = next;
    }
    return k;
}

// An open key, closed when it goes (platform/boundary.h).
using Key = mv::RegKey;

// How many leading names of a machine key path make the root of a tree the
// configuration backup saves (the product key, a service's Parameters); 0
// outside them.
size_t savedTreeRoot(const KeyPath& k) {
    if (k.root != HKEY_LOCAL_MACHINE)
        return 0;
    // Compares leading names without regard to case. An empty string in the list matches whatever
    // name stands there, which is how the second pattern accepts any service. A path shorter than
    // the pattern never matches.
    auto startsWith = [&](std::initializer_list<const char*> names) {
        if (k.names.size() < names.size())
            return false;
        size_t i = 0;
        for (const char* name : names) {
            if (name[0] != '\0' && !mv::ascii::equalsNoCase(k.names[i], name))
                return false;
            ++i;
        }
        return true;
    };
    if (startsWith({"Software", "Tellane", "Mervane"}))
        return 3;
    if (startsWith({"SYSTEM", "CurrentControlSet", "Services", "", "Parameters"}))
        return 5;
    return 0;
}

// A key to be made in a saved tree: its names there become folder names
// (domains, mailboxes, lists) and must be ones a backup can restore, one
// safe path component each. Keys that exist already stay reachable.
void checkNewKeyNames(const KeyPath& k) {
    size_t root = savedTreeRoot(k);
    if (root == 0)
        return;
    Key existing;
    // The existence test must come before the name check: a key that is already there would
    // otherwise become unwritable if its name breaks the rule. If the open fails for whatever
    // reason, the names are checked.
    if (RegOpenKeyEx(k.root, k.sub().c_str(), 0, KEY_READ, existing.out()) == ERROR_SUCCESS)
        return;
    for (size_t i = root; i < k.names.size(); ++i)
        if (!MvIsSafeComponent(k.names[i].c_str()))
            throw UsageError{"bad key '" + k.text + "': " + regtext::quote(k.names[i]) +
                             " is no name for a configuration key (empty, a leading \".\", \"/\" "
                             "or a control byte)"};
}

// Opens the key for reading, or with create set makes it and any missing parents and opens it with
// full access. The names are checked before RegCreateKeyEx, so a refused name leaves no half-made
// path behind. A missing key gets its own message, and other failures go through refuse.
void openKey(const KeyPath& k, Key* key, bool create) {
    if (create)
        checkNewKeyNames(k);
    std::string sub = k.sub();
    LONG rc = create ? RegCreateKeyEx(k.root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_ALL_ACCESS, nullptr, key->out(), nullptr)
                     : RegOpenKeyEx(k.root, sub.c_str(), 0, KEY_READ, key->out());
    if (rc == ERROR_FILE_NOT_FOUND)
        throw HiveError{"no such key: " + k.text};
    if (rc != ERROR_SUCCESS)
        refuse(k.text, rc);
}

// Reads a value of unknown size in two calls: the first asks for the size, the second fetches the
// bytes. The value can change between them, so the pair is repeated until the buffer is large
// enough. The type is stored through the type pointer, and where only serves the messages.
std::string readValue(HKEY key, const std::string& name, DWORD* type, const std::string& where) {
    for (;;) {
        DWORD size = 0;
        LONG rc = RegQueryValueEx(key, name.c_str(), nullptr, type, nullptr, &size);
        std::string data(size, '\0');
        if (rc == ERROR_SUCCESS)
            rc = RegQueryValueEx(key, name.c_str(), nullptr, type,
                                 reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc == ERROR_MORE_DATA)
            continue; // it grew in between
        if (rc == ERROR_FILE_NOT_FOUND)
            throw HiveError{"no such value: " + where + " " + regtext::quote(name)};
        if (rc != ERROR_SUCCESS)
            refuse(where, rc);
        // The second call sets size to the bytes really read, which can be fewer than the first
        // call reported if the value shrank. Without the resize the result would end in stray zero
        // bytes.
        data.resize(size);
        return data;
    }
}

// Lists the values by index, taking only the name from the enumeration and leaving type and data
// to readValue, which copes with data that grows. The name buffer starts at the longest name the
// key reports.
std::vector<regtext::Value> allValues(HKEY key, const std::string& where) {
    std::vector<regtext::Value> out;
    DWORD count = 0, maxName = 0;
    LONG rc = RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                              &maxName, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        refuse(where, rc);
    for (DWORD i = 0;; ++i) {
        // One more than the longest name, for the closing NUL. The buffer is made anew in each
        // round because maxName can rise.
        std::vector<char> name(maxName + 1);
        DWORD len = static_cast<DWORD>(name.size());
        DWORD type = 0, size = 0;
        rc = RegEnumValue(key, i, name.data(), &len, nullptr, &type, nullptr, &size);
        if (rc == ERROR_MORE_DATA) { // a longer name arrived meanwhile
            maxName = len;
            // Retries the same index with the larger buffer, since the loop's ++i undoes this
            // step. At index 0 the unsigned counter wraps around and comes back to 0, which is
            // well defined.
            --i;
            continue;
        }
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            refuse(where, rc);
        regtext::Value v;
        v.name.assign(name.data(), len);
        v.data = readValue(key, v.name, &v.type, where);
        out.push_back(std::move(v));
    }
    return out;
}

// A fixed buffer is enough here because key names have an upper limit, unlike the value names in
// allValues. Only direct subkeys are listed; exportTree does its own descent.
std::vector<std::string> allSubkeys(HKEY key, const std::string& where) {
    std::vector<std::string> out;
    char name[MV_REG_MAX_KEY_NAME + 1];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyEx replaces len with the length of the name it found, so it must be set back
        // to the full buffer size before each call.
        DWORD len = sizeof name;
        LONG rc = RegEnumKeyEx(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            refuse(where, rc);
        out.emplace_back(name, len);
    }
    return out;
}

// Writes by length, so NULs in the text do not cut it short. A failed write is not reported here:
// it leaves stdout's error flag set, which main tests once at the end.
void write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// The data of one value, for a person: text, one string a line, a number, or hex.
std::string humanData(DWORD type, const std::string& bytes) {
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && !bytes.empty() && bytes.back() == '\0' &&
        bytes.find('\0') == bytes.size() - 1)
        return bytes.substr(0, bytes.size() - 1) + "\n";
    if (type == REG_MULTI_SZ) {
        if (auto strings = regtext::splitMulti(bytes)) {
            std::string out;
            for (const std::string& s : *strings)
                out += s + "\n";
            return out;
        }
    }
    if (type == REG_DWORD && bytes.size() == 4) {
        DWORD n = 0;
        // Copied rather than read through a cast pointer, because the string's bytes carry no
        // promise of DWORD alignment.
        std::memcpy(&n, bytes.data(), 4);
        return std::to_string(n) + "\n";
    }
    return regtext::hex(bytes) + "\n";
}

// With VALUE the bare data is printed in humanData's form, for people and scripts. Without it each
// value of the key is printed as a line of the export format, with name and type; subkeys are not
// shown.
int cmdQuery(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2)
        throw UsageError{"query takes KEY [VALUE]"};
    KeyPath k = parseKey(args[0]);
    Key key;
    openKey(k, &key, false);
    if (args.size() == 2) {
        DWORD type = 0;
        std::string data = readValue(key.get(), args[1], &type, k.text);
        write(humanData(type, data));
        return 0;
    }
    for (const regtext::Value& v : allValues(key.get(), k.text))
        write(regtext::valueLine(v) + "\n");
    return 0;
}

// Converts the TYPE and DATA arguments to the bytes to store and sets *type. It touches no key, so
// cmdSet can call it before it creates anything.
std::string setData(const std::string& typeArg, const std::vector<std::string>& data, DWORD* type) {
    std::optional<DWORD> t = regtext::parseType(typeArg);
    if (!t ||
        (*t != REG_SZ && *t != REG_EXPAND_SZ && *t != REG_MULTI_SZ && *t != REG_DWORD &&
         *t != REG_BINARY) ||
        typeArg != regtext::typeName(*t))
        throw UsageError{"bad type '" + typeArg +
                         "': use sz, expand_sz, multi_sz, dword or binary"};
    *type = *t;
    switch (*t) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        if (data.size() != 1)
            throw UsageError{typeArg + " takes exactly one TEXT"};
        // The closing NUL is part of the stored data; humanData and the export writer only show a
        // value as text when it is there.
        return data[0] + '\0';
    case REG_MULTI_SZ:
        // No DATA at all is allowed and gives the empty list, stored as a single NUL.
        return regtext::joinMulti(data);
    case REG_DWORD: {
        std::optional<DWORD> n = data.size() == 1 ? regtext::parseNumber(data[0]) : std::nullopt;
        if (!n)
            throw UsageError{"bad number '" + (data.empty() ? std::string() : data[0]) +
                             "': a dword is 0 to 4294967295, in decimal or 0x hex"};
        // The four bytes are stored in the machine's own byte order, matching the memcpy that
        // reads them back in humanData.
        return std::string(reinterpret_cast<const char*>(&*n), 4);
    }
    default: {
        // The arguments are joined before decoding, so hex digits may be split anywhere: "0a ff"
        // as two arguments gives the bytes 0a and ff, and only the total count must be even. No
        // arguments give a value of zero bytes.
        std::string digits;
        for (const std::string& d : data)
            digits += d;
        std::optional<std::string> bytes = regtext::unhex(digits);
        if (!bytes)
            throw UsageError{"bad binary data '" + digits + "': an even number of hex digits"};
        return *bytes;
    }
    }
}

// A setting of the suite that none of its programs reads is most likely a
// misspelt one, and a known name under a key that never reads it a misplaced
// one: said on stderr, and still written (a later version or a plug-in may
// read it).
void warnUnknownValue(const KeyPath& k, const std::string& value) {
    // Nothing is said for HKCU, for a key's unnamed value, or for a key that does not hold the
    // suite's settings, since the table of known names does not speak for those.
    if (k.root != HKEY_LOCAL_MACHINE || value.empty() || !mvreg::holdsSuiteSettings(k.names))
        return;
    if (!mvreg::isKnownValueName(value)) {
        std::cerr << "mvreg: warning: no program of the suite reads a value '" << value
                  << "' under " << k.text << "; is it misspelt?\n";
        return;
    }
    std::string instead = mvreg::keysReadingInstead(k.names, value);
    if (!instead.empty())
        std::cerr << "mvreg: warning: '" << value << "' is read under " << instead << ", not under "
                  << k.text << "\n";
}

// Name and data are checked before openKey, because opening with create set makes the key: a
// mistyped number must not leave an empty key behind. The warning comes after the write and does
// not alter the exit status.
int cmdSet(const std::vector<std::string>& args) {
    if (args.size() < 3)
        throw UsageError{"set takes KEY VALUE TYPE [DATA...]"};
    KeyPath k = parseKey(args[0]);
    if (args[1].size() > MV_REG_MAX_VALUE_NAME)
        throw UsageError{"bad value name: longer than 16383 characters"};
    DWORD type = 0;
    std::string bytes = setData(args[2], {args.begin() + 3, args.end()}, &type);
    Key key;
    openKey(k, &key, true);
    LONG rc = RegSetValueEx(key.get(), args[1].c_str(), 0, type,
                            reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
    if (rc != ERROR_SUCCESS)
        refuse(k.text, rc);
    warnUnknownValue(k, args[1]);
    return 0;
}

// With VALUE one value goes and the key stays. Without it the key is removed together with
// everything below it, and no confirmation is asked for.
int cmdDelete(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2)
        throw UsageError{"delete takes KEY [VALUE]"};
    KeyPath k = parseKey(args[0]);
    if (args.size() == 2) {
        Key key;
        openKey(k, &key, false);
        LONG rc = RegDeleteValue(key.get(), args[1].c_str());
        if (rc == ERROR_FILE_NOT_FOUND)
            throw HiveError{"no such value: " + k.text + " " + regtext::quote(args[1])};
        if (rc != ERROR_SUCCESS)
            refuse(k.text, rc);
        return 0;
    }
    // With no names the subkey path would be empty and the call would be aimed at the root key
    // itself, so this is refused before the registry is reached.
    if (k.names.empty())
        throw UsageError{"a hive's root cannot be deleted"};
    LONG rc = RegDeleteTree(k.root, k.sub().c_str());
    if (rc == ERROR_FILE_NOT_FOUND)
        throw HiveError{"no such key: " + k.text};
    if (rc != ERROR_SUCCESS)
        refuse(k.text, rc);
    return 0;
}

int cmdKeys(const std::vector<std::string>& args) {
    if (args.size() != 1)
        throw UsageError{"keys takes KEY"};
    KeyPath k = parseKey(args[0]);
    Key key;
    openKey(k, &key, false);
    for (const std::string& name : allSubkeys(key.get(), k.text))
        write(name + "\n");
    return 0;
}

// Writes a key and everything below it, depth first, subkeys in their order.
void exportTree(HKEY key, const std::string& rootName, std::vector<std::string>& names,
                std::string& out) {
    // Drops the four characters "key " from the line, which leaves the path for messages in the
    // same escaped spelling as the export.
    std::string where = regtext::keyLine(rootName, names).substr(4);
    out += regtext::keyLine(rootName, names) + "\n";
    for (const regtext::Value& v : allValues(key, where))
        out += regtext::valueLine(v) + "\n";
    for (const std::string& name : allSubkeys(key, where)) {
        // Declared inside the loop, so the handle is closed before the next sibling is opened, and
        // only one handle per level is held.
        Key sub;
        LONG rc = RegOpenKeyEx(key, name.c_str(), 0, KEY_READ, sub.out());
        if (rc == ERROR_FILE_NOT_FOUND)
            continue; // deleted meanwhile
        if (rc != ERROR_SUCCESS)
            refuse(where + "\\" + name, rc);
        names.push_back(name);
        exportTree(sub.get(), rootName, names, out);
        names.pop_back();
    }
}

// The text is gathered in memory and written after the walk has succeeded, so a failure midway
// leaves stdout empty rather than holding a partial export that looks complete. Without KEY the
// whole of HKLM is exported.
int cmdExport(const std::vector<std::string>& args) {
    if (args.size() > 1)
        throw UsageError{"export takes [KEY]"};
    KeyPath k = parseKey(args.empty() ? "HKLM" : args[0]);
    Key key;
    openKey(k, &key, false);
    // The leading "#" makes the reader skip this line as a comment, so the format number is for
    // people and is not checked on import.
    std::string out = "# mvreg export, format 1\n";
    // One snapshot: the export is read inside one group, so it is consistent.
    mv::HiveTransaction snapshot(key.get());
    LONG rc = snapshot.begin();
    if (rc != ERROR_SUCCESS)
        refuse(k.text, rc);
    exportTree(key.get(), k.rootName, k.names, out);
    // Nothing was changed inside the group, so rolling back merely ends it.
    snapshot.rollback();
    write(out);
    return 0;
}

// Whether an import leaves a value of its file unwritten: the message-id
// counter where the live one is not below it (ids would be handed out
// again), and the counts of a mailbox's or a site's mail, which describe the
// folders on disk as the services keep them (a mailbox without counts is
// counted from its folder when next used).
bool keepsLive(HKEY key, const regtext::Value& v) {
    static const char* const kCounts[] = {"QuotaMsgSize",    "QuotaNoMsgs",
                                          "QuotaTotSize",    "QuotaSiteMsgSize",
                                          "QuotaSiteNoMsgs", "QuotaSiteTotSize"};
    for (const char* name : kCounts)
        if (mv::ascii::equalsNoCase(v.name, name))
            return true;
    // A LastMsgId that is not a 4-byte dword cannot be compared as a number, so it is not held
    // back and the import writes it as it stands.
    if (!mv::ascii::equalsNoCase(v.name, "LastMsgId") || v.type != REG_DWORD ||
        v.data.size() != sizeof(DWORD))
        return false;
    DWORD live = 0, imported = 0, size = sizeof live;
    std::memcpy(&imported, v.data.data(), sizeof imported);
    // With a live counter of 100, an imported 90 or 100 is skipped and an imported 120 is written.
    // If the live value is missing or has another size, the comparison fails and the imported one
    // is written.
    return RegQueryValueEx(key, "LastMsgId", nullptr, nullptr, reinterpret_cast<BYTE*>(&live),
                           &size) == ERROR_SUCCESS &&
           size == sizeof live && live >= imported;
}

// The whole text is parsed before a group is begun, so a syntax error on the last line changes
// nothing. Then the keys are made and their values set in file order; a later line for the same
// value wins. Values and keys the file does not mention stay as they are.
int cmdImport(const std::vector<std::string>& args) {
    if (args.size() != 1)
        throw UsageError{"import takes FILE"};
    std::string text;
    if (args[0] == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(args[0], std::ios::binary);
        if (!in)
            throw UsageError{"cannot read " + args[0] + ": " + std::strerror(errno)};
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string why;
    std::optional<std::vector<regtext::Key>> keys = regtext::parse(text, &why);
    if (!keys)
        throw UsageError{args[0] + ": " + why};
    // One group per hive: an import lands whole or not at all.
    std::map<HKEY, bool> open;
    // Ends each group that was begun and goes on after a failure, so none is left open; the first
    // error code is the one returned. Clearing the map keeps a group from being ended twice.
    auto endAll = [&](bool keep) {
        LONG first = ERROR_SUCCESS;
        for (auto& [root, _] : open) {
            LONG rc = keep ? RegCommitTransaction(root) : RegRollbackTransaction(root);
            if (first == ERROR_SUCCESS)
                first = rc;
        }
        open.clear();
        return first;
    };
    try {
        for (const regtext::Key& rk : *keys) {
            HKEY root = regtext::rootOf(rk.root) == regtext::Root::User ? HKEY_CURRENT_USER
                                                                        : HKEY_LOCAL_MACHINE;
            if (!open.count(root)) {
                LONG rc = RegBeginTransaction(root);
                if (rc != ERROR_SUCCESS)
                    refuse(rk.root, rc);
                // Noted only after the begin succeeded, so that endAll does not roll back a group
                // that never started.
                open[root] = true;
            }
            // Import makes its keys through openKey as well, so the name rules of checkNewKeyNames
            // hold for files too, and one refused name undoes the whole import.
            KeyPath k{root, rk.root, rk.names, regtext::keyLine(rk.root, rk.names).substr(4)};
            Key key;
            openKey(k, &key, true);
            for (const regtext::Value& v : rk.values) {
                if (keepsLive(key.get(), v))
                    continue;
                LONG rc = RegSetValueEx(key.get(), v.name.c_str(), 0, v.type,
                                        reinterpret_cast<const BYTE*>(v.data.data()),
                                        static_cast<DWORD>(v.data.size()));
                if (rc != ERROR_SUCCESS)
                    refuse(k.text + " " + regtext::quote(v.name), rc);
            }
        }
    } catch (...) {
        endAll(false);
        throw;
    }
    LONG rc = endAll(true);
    if (rc != ERROR_SUCCESS)
        refuse("import", rc);
    return 0;
}

// Takes options up to the first argument that is none, then hands the rest to one command. Options
// act as they are met, so --root must stand before --serve to have an effect on it. The commands
// return a status or throw, and main turns what they throw into a message.
int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t at = 0;
    // A lone "-" does not count as an option, since it is the name cmdImport uses for standard
    // input.
    while (at < args.size() && args[at].rfind("-", 0) == 0 && args[at] != "-") {
        const std::string& opt = args[at];
        if (opt == "--help" || opt == "-h") {
            write(kUsage);
            return 0;
        }
        if (opt == "--serve") {
            if (at + 1 != args.size())
                throw UsageError{"--serve takes nothing after it"};
            std::signal(SIGPIPE, SIG_IGN); // a peer gone is a failed write
            return ServeRegistry(0, 1);
        }
        std::string dir;
        if (opt == "--root") {
            if (at + 1 >= args.size())
                throw UsageError{"--root needs a folder"};
            dir = args[++at];
        } else if (opt.rfind("--root=", 0) == 0) {
            dir = opt.substr(7);
        } else {
            throw UsageError{"unknown option " + opt};
        }
        if (dir.empty() || !MvSetRoot(dir.c_str()))
            throw UsageError{"bad root folder '" + dir + "'"};
        ++at;
    }
    if (at >= args.size())
        throw UsageError{"no command"};
    std::string command = args[at];
    std::vector<std::string> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    // A read never makes a root or a hive (import does, and a write).
    if ((command == "query" || command == "keys" || command == "export") && *MvGetRoot() != '\0') {
        if (MvInstallationDenied()) {
            std::fprintf(stderr, "mvreg: the mail server in %s: permission denied\n", MvGetRoot());
            return kFailed;
        }
        if (const char* why = MvMissingInstallation()) {
            MvExplainNoServer("mvreg", why);
            return kNoServer;
        }
    }
    if (command == "query")
        return cmdQuery(rest);
    if (command == "set")
        return cmdSet(rest);
    if (command == "delete")
        return cmdDelete(rest);
    if (command == "keys")
        return cmdKeys(rest);
    if (command == "export")
        return cmdExport(rest);
    if (command == "import")
        return cmdImport(rest);
    if (command == "help") {
        write(kUsage);
        return 0;
    }
    throw UsageError{"unknown command '" + command + "'"};
}

} // namespace

int main(int argc, char** argv) {
    int status;
    try {
        status = run(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "mvreg: %s\n(mvreg --help tells how to use it)\n", e.message.c_str());
        status = kBadInput;
    } catch (const HiveError& e) {
        std::fprintf(stderr, "mvreg: %s\n", e.message.c_str());
        status = kFailed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mvreg: %s\n", e.what());
        status = kFailed;
    }
    // Output is buffered, so a full disk or a closed pipe may only show up at this flush. It
    // overrides the status, since a command whose output was lost must not end with 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "mvreg: cannot write the output\n");
        status = kFailed;
    }
    return status;
}
