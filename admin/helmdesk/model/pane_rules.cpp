// The list panes' rules: names, rows and their settings, sorting, copying,
// directories and access keys.
#include "admin/helmdesk/model/pane_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/helmdesk/model/node_rules.h"
#include "admin/helmdesk/model/strings.h"
#include "basekit.h"
#include "platform/gui/error_layout.h"
#include "helmhub.h"

namespace helmdesk {

namespace {

// Holds the character rules both name checks share and leaves length to the callers. An empty name
// is refused before name[0] is looked at.
bool nameCharactersValid(const std::string& name) {
    auto alnum = [](char c) {
        // Explicit ASCII ranges keep the answer independent of the process locale, which isalnum
        // would not. Bytes of an accented UTF-8 letter fall outside them and are refused.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (name.empty() || !alnum(name[0]))
        return false;
    for (char c : name)
        if (!alnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    static const char kSuffix[] = "-request";
    const size_t n = sizeof kSuffix - 1;
    // The ending is compared without regard to case over the last 8 characters: "news-REQUEST" has
    // 12, so the comparison starts at offset 4 and the name is refused. The bare "-request" is not
    // longer than the suffix, but its leading "-" has already failed the first-character test.
    return !(name.size() > n && strcasecmp(name.c_str() + name.size() - n, kSuffix) == 0);
}

// Folds strcasecmp's result, whose size means nothing, to -1, 0 or 1. Besides sorting, copyRecord
// uses a 0 from here to tell that two names or domains are the same.
int caseless(const std::string& a, const std::string& b) {
    int r = strcasecmp(a.c_str(), b.c_str());
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}
// Compares byte by byte, so capitals come before small letters: "Zoe" sorts ahead of "adam".
int cased(const std::string& a, const std::string& b) {
    int r = a.compare(b);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}
// Compares instead of subtracting because DWORD is unsigned: 0 - 1 would wrap to a large positive
// number and reverse the order.
int numbers(DWORD a, DWORD b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// A string property by the buffer-and-length protocol: 512 bytes, then the
// reported length plus 10. Type is the value's type (0 absent).
bool readString(const PropertyGetter& get, const char* name, std::string& value, DWORD& type) {
    // A true result does not mean the value exists: an absent one can succeed with type 0. Callers
    // therefore have to test type before they use the string, as stringOr and
    // CopyWritableProperties do.
    std::vector<char> buffer(512);
    DWORD size = static_cast<DWORD>(buffer.size());
    type = 0;
    if (!get(name, buffer.data(), &size, &type)) {
        if (GetLastError() != ERROR_MORE_DATA)
            return false;
        // On ERROR_MORE_DATA, size holds the length the value needs: a reported 700 gives a
        // 710-byte buffer. There is one retry, so a value that has outgrown even that by the
        // second call is a failure.
        buffer.assign(size + 10, '\0');
        size = static_cast<DWORD>(buffer.size());
        if (!get(name, buffer.data(), &size, &type))
            return false;
    }
    // Cuts at the first NUL. The bound is the smaller of the reported size and the buffer, so
    // neither a missing terminator nor a size beyond the buffer leads to reading past the end.
    value.assign(buffer.data(), strnlen(buffer.data(), std::min<size_t>(size, buffer.size())));
    // A multi-string separates its parts with NULs, so the cut made above would keep just the
    // first part. Here the whole reported length is taken, separators and terminators included.
    if (type == REG_MULTI_SZ)
        value.assign(buffer.data(), std::min<size_t>(size, buffer.size()));
    // A list's Password is among the strings copied: no copy of it lingers.
    sodium_memzero(buffer.data(), buffer.size());
    return true;
}

// A failed read, an absent value and a value of another type all come back as "", silently. Code
// that has to report the failure uses readString directly, as readDirectory does.
std::string stringOr(const PropertyGetter& get, const char* name) {
    std::string value;
    DWORD type = 0;
    if (!readString(get, name, value, type) || type != REG_SZ)
        return {};
    return value;
}
// A failed read or a value of another type gives 0, which the caller cannot tell from a stored 0.
DWORD numberOr(const PropertyGetter& get, const char* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    // Type 0 is a value the record does not hold, answered with its default
    // (a list's WhoCanSend reads 1 so): shown as the store acts on it.
    if (!get(name, &value, &size, &type) || (type != REG_DWORD && type != 0))
        return 0;
    return value;
}

// The returned function keeps the raw handle and does not own it, so it must not be called after
// the mailbox is closed. The three functions below follow the same rule for their handles.
PropertyGetter mailboxGetter(MailboxHandle* m) {
    return [m](const char* name, void* buffer, DWORD* size, DWORD* type) {
        return GetMailboxProperty(m, name, buffer, size, type);
    };
}
PropertySetter mailboxSetter(MailboxHandle* m) {
    return [m](DWORD type, const char* name, const void* data, DWORD size) {
        return SetMailboxProperty(m, type, name, data, size);
    };
}
PropertyGetter listGetter(MailingListHandle* l) {
    return [l](const char* name, void* buffer, DWORD* size, DWORD* type) {
        return GetMailingListProperty(l, name, buffer, size, type);
    };
}
PropertySetter listSetter(MailingListHandle* l) {
    return [l](DWORD type, const char* name, const void* data, DWORD size) {
        return SetMailingListProperty(l, type, name, data, size);
    };
}

// What copying or moving a record asks of its manager: a mailbox and a mail
// list differ only in these calls, their message numbers and what each
// copies beyond its properties.
template <typename Handle> struct RecordKind {
    // Plain function pointers, filled with the managers' own functions, let copyRecord and
    // readDirectory serve both kinds of record with one body.
    Handle* (*open)(ServerHandle*, const char* name, const char* domain);
    BOOL (*close)(Handle*);
    BOOL (*create)(ServerHandle*, const char* name, DWORD type, const char* domain);
    PropertyGetter (*getter)(Handle*);
    PropertySetter (*setter)(Handle*);
    unsigned sameRecord, openFailed, exists, createFailed;
    // The error code with which create reports that the domain is full. It differs by kind, so
    // createFailure is handed it as a value to compare with.
    DWORD limitCode;
    unsigned limitMessage;
    // Called by copyRecord after the properties, while both handles are still open. It has no
    // result: what goes wrong is told and does not undo the copy.
    void (*copyRest)(Handle* source, Handle* copy, const std::string& sourceName,
                     const std::string& newName, const Teller& tell);
};

// The directory property of a record, "" (told with message) when it cannot
// be read.
template <typename Handle>
std::string readDirectory(const RecordKind<Handle>& kind, ServerHandle* server,
                          const std::string& name, const std::string& domain, const char* property,
                          unsigned messageId, const Teller& tell) {
    std::string value;
    DWORD type = 0;
    Handle* handle = kind.open(server, name.c_str(), domain.c_str());
    // The order of the tests matters: a null handle stops the expression before a getter is made
    // from it. A value that is not REG_SZ counts as unreadable.
    bool ok = handle != nullptr && readString(kind.getter(handle), property, value, type) &&
              type == REG_SZ;
    // Saved before the close below, which may change the last error and so the text the user is
    // shown.
    DWORD code = GetLastError();
    if (handle != nullptr)
        kind.close(handle);
    if (!ok) {
        tell(ErrorBox(code, messageId, {property, name}));
        return {};
    }
    return value;
}

bool isDirectory(const std::string& path) {
    // lstat examines a link itself, so a symbolic link to a directory is not a directory here. An
    // empty path, which readDirectory gives on failure, is answered false without a system call.
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// ---- Names

bool ValidMailboxName(const std::string& name, DWORD formatVersion) {
    if (name.empty() || name.size() > 64)
        return false;
    // A 40-character name is refused at format version 2 and passes this test at 3. When
    // ServerFormatVersion could not read the version it answers 0, and the stricter limit of 32
    // applies.
    if (name.size() > 32 && formatVersion < 3)
        return false;
    return nameCharactersValid(name);
}

bool ValidMailingListName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && nameCharactersValid(name);
}

DWORD ServerFormatVersion(ServerHandle* server) {
    DWORD version = 0;
    // Whatever a failed read may have left in version is ignored in favour of 0.
    return ReadDwordProperty(server, "RegistryFormatVersion", version) ? version : 0;
}

// ---- Rows

namespace {
// The code that ended an enumeration early, or 0 at its end.
DWORD stoppedBy() {
    // A failure that left no error code becomes ERROR_UNEXP_NET_ERR. Passing on its 0 would make a
    // list that was cut short look complete.
    DWORD error = GetLastError();
    return error == ERROR_NO_MORE_ITEMS ? 0 : (error != 0 ? error : ERROR_UNEXP_NET_ERR);
}
} // namespace

std::vector<RowName> ListMailboxes(ServerHandle* server, const std::string& domain,
                                   DWORD* failure) {
    std::vector<RowName> rows;
    DWORD ignored = 0;
    // Binding to a local when the caller passed no pointer lets the rest of the function write the
    // result without testing for null again.
    DWORD& stopped = failure != nullptr ? *failure : ignored;
    stopped = 0;
    // The count is a hint for reserving memory. The enumeration decides what is returned, so a
    // count that is zero, negative or out of date changes no row.
    LONG count = CountMailboxesInDomain(server, domain.c_str());
    if (count > 0)
        rows.reserve(static_cast<size_t>(count));
    MailboxEnumeration* e = StartMailboxEnumeration(server, domain.c_str());
    if (e == nullptr) {
        stopped = stoppedBy();
        return rows;
    }
    char name[256]; // any key name
    for (;;) {
        // FindNextMailbox takes the length by address and may overwrite it, so each pass offers
        // the full buffer size again. Otherwise a short name could shrink the room given to the
        // next one.
        DWORD length = sizeof name;
        LONG type = 0;
        if (!FindNextMailbox(e, name, &length, &type)) {
            // Read before the enumeration is closed, since the close may change the last error.
            // Rows gathered up to this point are still returned, so a caller has to look at
            // *failure to know whether they are all of them.
            stopped = stoppedBy();
            break;
        }
        rows.push_back({std::string(name, strnlen(name, sizeof name)), static_cast<DWORD>(type)});
    }
    CloseMailboxEnumeration(e);
    return rows;
}

// Works as ListMailboxes does, with the same meaning of *failure and the same partial result, but
// without asking for a count first.
std::vector<RowName> ListMailingLists(ServerHandle* server, const std::string& domain,
                                      DWORD* failure) {
    std::vector<RowName> rows;
    DWORD ignored = 0;
    DWORD& stopped = failure != nullptr ? *failure : ignored;
    stopped = 0;
    MailingListEnumeration* e = StartMailingListEnumeration(server, domain.c_str());
    if (e == nullptr) {
        stopped = stoppedBy();
        return rows;
    }
    char name[256];
    for (;;) {
        DWORD length = sizeof name;
        LONG type = 0;
        if (!FindNextMailingList(e, name, &length, &type)) {
            stopped = stoppedBy();
            break;
        }
        rows.push_back({std::string(name, strnlen(name, sizeof name)), static_cast<DWORD>(type)});
    }
    CloseMailingListEnumeration(e);
    return rows;
}

std::string ListFailureText(DWORD failure, const std::string& server) {
    // ERROR_UNEXP_NET_ERR is also what stoppedBy puts in place of a missing code, so an
    // enumeration that failed without a reason is shown as a server that cannot be reached.
    if (failure == ERROR_UNEXP_NET_ERR || failure == ERROR_BAD_NETPATH)
        return FormatInserts(ConsoleString(61217), &server);
    return mvgui::systemErrorText(failure);
}

MailboxFields ReadMailboxFields(ServerHandle* server, const std::string& domain,
                                const std::string& name) {
    // If the mailbox cannot be opened, the defaults go back with loaded still false, and the row
    // comparison relies on that flag. Once it is open, a property that cannot be read is just ""
    // or 0 and loaded becomes true all the same.
    MailboxFields f;
    MailboxHandle* m = OpenMailbox(server, name.c_str(), domain.c_str());
    if (m == nullptr)
        return f;
    PropertyGetter get = mailboxGetter(m);
    f.fullName = stringOr(get, "FullName");
    f.privilege = numberOr(get, "Privilege");
    f.forwardTo = stringOr(get, "ForwardTo");
    f.dontDeliver = numberOr(get, "DontDeliver");
    f.autoReply = numberOr(get, "EnableAutoReply");
    CloseMailbox(m);
    f.loaded = true;
    return f;
}

std::string MailboxColumnText(const MailboxFields& f, int column) {
    switch (column) {
    case 1:
        return f.fullName;
    case 2:
        // The three message ids are consecutive, so privilege 1 gives 61247. A stored value above
        // 2 shows as blank instead of picking an unrelated message.
        return f.privilege <= 2 ? ConsoleString(61246 + f.privilege) : "";
    case 3:
        return f.forwardTo;
    case 4:
        return ConsoleString(f.dontDeliver != 0 ? 59201 : 59200);
    case 5:
        // The ids are swapped against column 4 because the properties have opposite senses: there
        // nonzero means delivery is off, here it means the reply is on.
        return ConsoleString(f.autoReply != 0 ? 59200 : 59201);
    default:
        return {};
    }
}

int CompareMailboxRows(const RowName& a, const MailboxFields& fa, const RowName& b,
                       const MailboxFields& fb, int column) {
    // A row whose fields are not loaded ties with whatever it is compared with, in the name column
    // too. Ties of this kind are not transitive, so load the fields of all rows before sorting by
    // this function.
    if (!fa.loaded || !fb.loaded)
        return 0;
    switch (column) {
    case 0:
        return caseless(a.name, b.name);
    case 1:
        return cased(fa.fullName, fb.fullName);
    case 2:
        return numbers(fa.privilege, fb.privilege);
    case 3:
        return cased(fa.forwardTo, fb.forwardTo);
    case 4: // Enabled (0) before Disabled
        return numbers(fa.dontDeliver != 0, fb.dontDeliver != 0);
    case 5:
        // Compares with 0 so that mailboxes with the reply on sort first, matching column 4, where
        // the enabled ones also lead. Different nonzero values count as equal.
        return numbers(fa.autoReply == 0, fb.autoReply == 0);
    default:
        return 0;
    }
}

RosterFields ReadRosterFields(ServerHandle* server, const std::string& domain,
                              const std::string& name) {
    RosterFields f;
    MailingListHandle* l = OpenMailingList(server, name.c_str(), domain.c_str());
    if (l == nullptr)
        return f;
    PropertyGetter get = listGetter(l);
    f.moderator = stringOr(get, "Moderator");
    f.bounceAction = numberOr(get, "BounceAction");
    f.bouncesTo = stringOr(get, "BouncesTo");
    f.whoCanSend = numberOr(get, "WhoCanSend");
    CloseMailingList(l);
    f.loaded = true;
    return f;
}

std::string RosterColumnText(const RosterFields& f, int column) {
    switch (column) {
    case 2:
        // No address: the list's mail has an empty return path, so its
        // reports go to the domain's postmaster.
        return f.bounceAction == 1   ? ConsoleString(59210)
               : f.bouncesTo.empty() ? std::string("Postmaster")
                                     : f.bouncesTo;
    case 3:
        return f.moderator;
    case 4:
        // The ids are not one consecutive run, so they are listed instead of computed. Value 0,
        // which is also what a failed read gives, and values above 4 show as blank.
        switch (f.whoCanSend) {
        case 1:
            return ConsoleString(59211);
        case 2:
            return ConsoleString(59212);
        case 3:
            return ConsoleString(59213);
        case 4:
            return ConsoleString(61285);
        default:
            return {};
        }
    default:
        return {};
    }
}

int CompareRosterRows(const RowName& a, const RosterFields& fa, const RowName& b,
                      const RosterFields& fb, int column) {
    if (!fa.loaded || !fb.loaded)
        return 0;
    switch (column) {
    case 0:
        return caseless(a.name, b.name);
    case 1:
        return numbers(a.type, b.type);
    case 2: {
        bool senderA = fa.bounceAction == 1, senderB = fb.bounceAction == 1;
        // Rows with bounce action 1 show a fixed text instead of an address, so they form one
        // group after the others, and a leftover bouncesTo in them does not affect the order. Two
        // such rows tie.
        if (senderA || senderB)
            return numbers(senderA, senderB);
        return cased(fa.bouncesTo, fb.bouncesTo);
    }
    case 3:
        return caseless(fa.moderator, fb.moderator);
    case 4:
        return numbers(fa.whoCanSend, fb.whoCanSend);
    default:
        return 0;
    }
}

// ---- Copying

int CopyWritableProperties(const PropertyRule* table, const PropertyGetter& source,
                           const PropertySetter& destination, const std::string& newName,
                           const Teller& tell) {
    int failures = 0;
    // The table ends at a row whose Name is null. A null table copies nothing and answers 0
    // failures.
    for (const PropertyRule* rule = table; rule != nullptr && rule->Name != nullptr; ++rule) {
        if (rule->Writable == 0)
            continue;
        bool ok = true;
        DWORD code = 0;
        if (rule->Type == REG_SZ || rule->Type == REG_MULTI_SZ) {
            std::string value;
            DWORD type = 0;
            if (!readString(source, rule->Name, value, type)) {
                // A string the source does not hold is no failure: the copy is left with whatever
                // its creation gave it.
                ok = GetLastError() == ERROR_FILE_NOT_FOUND;
                code = GetLastError();
            } else if (type == 0) {
                // absent: nothing to copy
            } else if (type != rule->Type) {
                ok = false;
                code = ERROR_INVALID_DATATYPE;
            } else if (rule->Type == REG_SZ) {
                // The size passed on counts the terminating NUL, hence the 1 added to the string's
                // length.
                ok = destination(REG_SZ, rule->Name, value.c_str(),
                                 static_cast<DWORD>(value.size() + 1)) != FALSE;
                code = GetLastError();
            } else {
                std::string out;
                size_t start = 0;
                // Rebuilds the list without its empty parts. The six bytes a, NUL, NUL, b, NUL,
                // NUL yield "a" and "b", each followed by one NUL. A last part without a
                // terminator is taken up to the end of the value.
                while (start < value.size()) {
                    size_t end = value.find('\0', start);
                    if (end == std::string::npos)
                        end = value.size();
                    if (end > start)
                        out.append(value, start, end - start).push_back('\0');
                    start = end + 1;
                }
                // With no part left, one NUL goes in here and another below, so an empty list is
                // still written as two NULs.
                if (out.empty())
                    out.push_back('\0');
                out.push_back('\0');
                ok = destination(REG_MULTI_SZ, rule->Name, out.data(),
                                 GetMultiStringLength(out.data()) + 1) != FALSE;
                code = GetLastError();
                sodium_memzero(out.data(), out.size());
            }
            // The value may be a password, so the string is wiped as well as the buffer it was
            // read through. sodium_memzero is used because the compiler does not optimise it away.
            sodium_memzero(value.data(), value.size());
        } else if (rule->Type == REG_DWORD) {
            DWORD value = 0, size = sizeof value, type = 0;
            if (!source(rule->Name, &value, &size, &type)) {
                ok = false;
                code = GetLastError();
            } else if (type == REG_DWORD) {
                // Written when the source really holds a number. Type 0 is a default the record
                // does not store, and it is passed over so that the copy does not gain an explicit
                // value the source never had.
                ok = destination(REG_DWORD, rule->Name, &value, sizeof value) != FALSE;
                code = GetLastError();
            } else if (type != 0) {
                ok = false;
                code = ERROR_INVALID_DATATYPE;
            }
        } else {
            ok = false;
            code = ERROR_INVALID_DATATYPE;
        }
        if (!ok) {
            // One bad property does not stop the loop, so the user may see several messages for
            // one copy.
            ++failures;
            tell(ErrorBox(code, 61259, {rule->Name, newName}));
        }
    }
    return failures;
}

namespace {

// A taken name and a full domain are ordinary outcomes and give warnings that name the record. Any
// other code becomes an error box that carries the code. The same function serves copying and the
// two public create-failure functions, which keeps their messages alike.
Message createFailure(DWORD code, const std::string& name, unsigned exists, unsigned other,
                      DWORD limit, unsigned limitId) {
    if (code == ERROR_ALREADY_EXISTS)
        return Warning(exists, {name});
    if (code == limit)
        return Warning(limitId, {name});
    return ErrorBox(code, other, {name});
}

template <typename Handle>
bool copyRecord(const RecordKind<Handle>& kind, ServerHandle* server, const std::string& domain,
                const RowName& row, const CopyTarget& target, const PropertyRule* table,
                const Teller& tell) {
    // Empty target fields mean "as the source", so a caller fills in what differs. The resolved
    // values, not the target's own, have to be used from here on.
    std::string newName = target.name.empty() ? row.name : target.name;
    std::string destDomain = target.domain.empty() ? domain : target.domain;
    ServerHandle* destServer = target.server != nullptr ? target.server : server;
    // All three parts have to match before the copy is refused as being onto itself. Names and
    // domains match without regard to case, servers by handle: copying "Anna" to "anna" in the
    // same domain is refused, while the same name in another domain goes on.
    if (caseless(newName, row.name) == 0 && caseless(destDomain, domain) == 0 &&
        destServer == server) {
        tell(Warning(kind.sameRecord, {row.name}));
        return false;
    }
    if (table == nullptr)
        return false;
    // The source is opened before anything is created, so a source that cannot be opened leaves no
    // empty new record behind.
    Handle* source = kind.open(server, row.name.c_str(), domain.c_str());
    if (source == nullptr) {
        tell(ErrorBox(GetLastError(), kind.openFailed, {row.name}));
        return false;
    }
    if (!kind.create(destServer, newName.c_str(), row.type, destDomain.c_str())) {
        // The message is built from the last error before the source is closed, because closing
        // may overwrite that error.
        tell(createFailure(GetLastError(), newName, kind.exists, kind.createFailed, kind.limitCode,
                           kind.limitMessage));
        kind.close(source);
        return false;
    }
    Handle* copy = kind.open(destServer, newName.c_str(), destDomain.c_str());
    if (copy == nullptr) {
        tell(ErrorBox(GetLastError(), kind.openFailed, {newName}));
        kind.close(source);
        return false;
    }
    // The number of failures is not used: each has already been told, and a copy that lacks some
    // properties still counts as made. The result below is therefore true even then.
    CopyWritableProperties(table, kind.getter(source), kind.setter(copy), newName, tell);
    kind.copyRest(source, copy, row.name, newName, tell);
    kind.close(copy);
    kind.close(source);
    return true;
}

void copyPassword(MailboxHandle* source, MailboxHandle* copy, const std::string& sourceName,
                  const std::string& newName, const Teller& tell) {
    char password[128];
    if (GetMailboxPassword(source, password, sizeof password)) {
        // The password passes straight from one mailbox to the other through this stack buffer and
        // appears in no message.
        if (!SetMailboxPassword(copy, password))
            tell(ErrorBox(GetLastError(), 61260, {newName}));
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        // ERROR_FILE_NOT_FOUND is passed over in silence as a mailbox without a password. Any
        // other code is told with the source's name, since reading it is what failed.
        tell(ErrorBox(GetLastError(), 61261, {sourceName}));
    }
    sodium_memzero(password, sizeof password);
}

void copyMembershipConfiguration(MailingListHandle* source, MailingListHandle* copy,
                                 const std::string&, const std::string& newName,
                                 const Teller& tell) {
    ListMembershipConfig* config = nullptr;
    if (LoadMailingListMembershipConfiguration(source, &config)) {
        if (!SaveMailingListMembershipConfiguration(copy, config))
            tell(ErrorBox(GetLastError(), 61283, {newName}));
        // The configuration is released through the handle that loaded it, so the source has to
        // stay open until here, whether or not the save worked.
        FreeMailingListMembershipConfiguration(source, config);
    } else {
        tell(ErrorBox(GetLastError(), 61284, {newName}));
    }
}

// The values are matched by position. The four numbers in a row are sameRecord, openFailed, exists
// and createFailed; all are unsigned, so swapping two would compile and simply show the wrong
// message.
const RecordKind<MailboxHandle> kMailboxKind{OpenMailbox,
                                             CloseMailbox,
                                             CreateMailbox,
                                             mailboxGetter,
                                             mailboxSetter,
                                             61265,
                                             61258,
                                             61255,
                                             61256,
                                             MailboxLimitReached,
                                             kMailboxLimitMessage,
                                             copyPassword};
const RecordKind<MailingListHandle> kListKind{OpenMailingList,
                                              CloseMailingList,
                                              CreateMailingList,
                                              listGetter,
                                              listSetter,
                                              61281,
                                              61282,
                                              61278,
                                              61280,
                                              MailingListLimitReached,
                                              kListLimitMessage,
                                              copyMembershipConfiguration};

} // namespace

bool CopyMailbox(ServerHandle* server, const std::string& domain, const RowName& row,
                 const CopyTarget& target, DWORD formatVersion, const PropertyRule* table,
                 const Teller& tell) {
    // Checked when a new name is given; an empty one means the source's name is kept. The format
    // version comes from the caller and decides whether more than 32 characters are allowed.
    if (!target.name.empty() && !ValidMailboxName(target.name, formatVersion)) {
        tell(Warning(61254, {target.name}));
        return false;
    }
    return copyRecord(kMailboxKind, server, domain, row, target, table, tell);
}

bool CopyMailingList(ServerHandle* server, const std::string& domain, const RowName& row,
                     const CopyTarget& target, const PropertyRule* table, const Teller& tell) {
    return copyRecord(kListKind, server, domain, row, target, table, tell);
}

// Takes its ids from the same record that copying uses, so a failed create reads the same
// whichever way it was started.
Message MailboxCreateFailure(DWORD code, const std::string& name) {
    return createFailure(code, name, kMailboxKind.exists, kMailboxKind.createFailed,
                         kMailboxKind.limitCode, kMailboxKind.limitMessage);
}

Message ListCreateFailure(DWORD code, const std::string& name) {
    return createFailure(code, name, kListKind.exists, kListKind.createFailed, kListKind.limitCode,
                         kListKind.limitMessage);
}

// ---- Directories

bool RenameDirectoryNoReplace(const std::string& oldDir, const std::string& newDir) {
    size_t slash = newDir.rfind('/');
    // For "/a/b/c" the parent is "/a/b", made if it is missing. A slash at position 0 means the
    // parent is the root, which needs no making, and a path without a slash has no parent to make.
    if (slash != std::string::npos && slash > 0) {
        std::string parent = newDir.substr(0, slash);
        if (!isDirectory(parent) && !CreateDirectoryPath(parent.c_str()))
            return false;
    }
    // The create of the new record may have made its directory already: an
    // empty one gives way, anything else is never replaced.
    if (isDirectory(newDir) && rmdir(newDir.c_str()) != 0) {
        // rmdir may report a directory with contents as ENOTEMPTY or as EEXIST, so both become
        // ERROR_DIR_NOT_EMPTY. Nothing has been moved at this point.
        SetLastError(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                                                           : ERROR_ACCESS_DENIED);
        return false;
    }
    // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the rename.
    // A plain rename could replace something that appeared after the checks above. A link or a
    // file at newDir, which isDirectory does not match, is refused here as well.
    if (renameat2(AT_FDCWD, oldDir.c_str(), AT_FDCWD, newDir.c_str(), RENAME_NOREPLACE) != 0) {
        SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

DirectoryMove OfferDirectoryMove(const std::string& oldDir, const std::string& newDir,
                                 const Teller& tell) {
    Message ask;
    ask.id = 61267;
    ask.inserts = {oldDir, newDir};
    ask.style = kBoxYesNo | kBoxIconQuestion;
    // Any answer but Yes, closing the box included, counts as declined and leaves the disk
    // untouched.
    if (tell(ask) != kBoxResultYes)
        return DirectoryMove::Declined;
    if (RenameDirectoryNoReplace(oldDir, newDir))
        return DirectoryMove::Moved;
    tell(ErrorBox(GetLastError(), 61268, {oldDir, newDir}));
    return DirectoryMove::Failed;
}

bool DeletableListDirectory(const std::string& path) {
    if (path.size() < 2 || path[0] != '/')
        return false;
    // Counts the non-empty parts, so doubled or trailing slashes add nothing: "/var/" has one
    // component and is refused, "/var//lists" has two and goes on to the directory test. A "." or
    // ".." part refuses the path at once, since with it the count would not show how deep the path
    // leads.
    size_t components = 0, start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "." || part == "..")
            return false;
        if (!part.empty())
            ++components;
        start = end + 1;
    }
    return components >= 2 && isDirectory(path);
}

bool MoveMailboxDirectory(ServerHandle* server, const std::string& domain, const std::string& name,
                          const CopyTarget& target, const Teller& tell) {
    ServerHandle* destServer = target.server != nullptr ? target.server : server;
    // The paths are examined and renamed on this machine's file system, so both servers have to be
    // local. Otherwise there is nothing to offer, and true lets the caller go on.
    if (!IsLocalMachine(server) || !IsLocalMachine(destServer))
        return true;
    std::string newName = target.name.empty() ? name : target.name;
    std::string destDomain = target.domain.empty() ? domain : target.domain;
    std::string oldDir =
        readDirectory(kMailboxKind, server, name, domain, "MailboxDirectory", 61272, tell);
    // Covers a path that could not be read, already told by readDirectory, and a directory that
    // does not exist. Neither blocks the move of the mailbox.
    if (!isDirectory(oldDir))
        return true;
    std::string newDir = readDirectory(kMailboxKind, destServer, newName, destDomain,
                                       "MailboxDirectory", 61272, tell);
    if (newDir.empty())
        return true;
    // Declining gives true as well: false is kept for a rename that was accepted and went wrong.
    // Both records have to exist when this is called, because each path is read from its own
    // record.
    return OfferDirectoryMove(oldDir, newDir, tell) != DirectoryMove::Failed;
}

bool MoveListDirectories(ServerHandle* server, const std::string& domain, const std::string& name,
                         const CopyTarget& target, const Teller& tell) {
    ServerHandle* destServer = target.server != nullptr ? target.server : server;
    if (!IsLocalMachine(server) || !IsLocalMachine(destServer))
        return true;
    std::string newName = target.name.empty() ? name : target.name;
    std::string destDomain = target.domain.empty() ? domain : target.domain;
    std::string oldList = readDirectory(kListKind, server, name, domain, "ListDir", 61286, tell);
    std::string oldRequest =
        readDirectory(kListKind, server, name, domain, "RequestDir", 61286, tell);
    // All four paths are read before the first rename, and a single unreadable one ends the
    // function with nothing moved, so the two directories are not separated by a failed read.
    if (oldList.empty() || oldRequest.empty())
        return true;
    bool listThere = isDirectory(oldList), requestThere = isDirectory(oldRequest);
    if (!listThere && !requestThere)
        return true;
    std::string newList =
        readDirectory(kListKind, destServer, newName, destDomain, "ListDir", 61286, tell);
    std::string newRequest =
        readDirectory(kListKind, destServer, newName, destDomain, "RequestDir", 61286, tell);
    if (newList.empty() || newRequest.empty())
        return true;
    bool ok = true;
    // The offer stands to the left of "&& ok" here and below, so the request directory is still
    // offered after the list directory failed. With ok first, the second offer would be skipped.
    // Each directory gets its own question.
    if (listThere)
        ok = OfferDirectoryMove(oldList, newList, tell) != DirectoryMove::Failed && ok;
    if (requestThere)
        ok = OfferDirectoryMove(oldRequest, newRequest, tell) != DirectoryMove::Failed && ok;
    return ok;
}

void ListDirectoriesToDelete(ServerHandle* server, const std::string& domain,
                             const std::string& name, std::string& listDir,
                             std::string& requestDir) {
    // Cleared first so that every early return leaves "", which means nothing to delete, instead
    // of what the caller's strings held before.
    listDir.clear();
    requestDir.clear();
    if (!IsLocalMachine(server))
        return;
    MailingListHandle* l = OpenMailingList(server, name.c_str(), domain.c_str());
    if (l == nullptr)
        return;
    PropertyGetter get = listGetter(l);
    listDir = stringOr(get, "ListDir");
    requestDir = stringOr(get, "RequestDir");
    CloseMailingList(l);
    // Each path is judged separately, so one may be dropped while the other is still offered. An
    // unreadable path is already "" and fails the test too.
    if (!DeletableListDirectory(listDir))
        listDir.clear();
    if (!DeletableListDirectory(requestDir))
        requestDir.clear();
}

// ---- Access keys

std::string CompleteStoredKeys(const std::string& stored) {
    // Cuts a longer string to eight characters and fills a shorter one: "10" becomes "10XXXXXX",
    // and an empty string becomes eight "X".
    std::string keys = stored.substr(0, 8);
    keys.resize(8, 'X');
    return keys;
}

AccessKeyToggles TogglesFrom(const std::string& effective, const bool boxes[7]) {
    AccessKeyToggles t;
    for (size_t i = 0; i < 7; ++i) {
        // A position beyond the end of the string, or one holding anything but "1", counts as a
        // cleared box. With "1100000" and boxes where just positions 0 and 2 are ticked, positions
        // 1 and 2 come out as toggled.
        bool was = i < effective.size() && effective[i] == '1';
        t.toggled[i] = boxes[i] != was;
        t.on[i] = boxes[i];
    }
    return t;
}

std::string ApplyToggles(const std::string& stored, const AccessKeyToggles& toggles) {
    std::string keys = CompleteStoredKeys(stored);
    // Untouched positions keep their stored character, "X" included, so opening and accepting the
    // dialog unchanged does not turn them into fixed settings. Stored "1X" with position 1
    // switched on gives "11XXXXXX". The eighth character has no box and is not changed here.
    for (size_t i = 0; i < 7; ++i)
        if (toggles.toggled[i])
            keys[i] = toggles.on[i] ? '1' : '0';
    return keys;
}

} // namespace helmdesk
