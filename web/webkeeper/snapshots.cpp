// What the pages read of the server and of a mailbox.
#include <algorithm>
#include <memory>
#include <string>

#include "basekit.h"
#include "web/frame/owned_handles.h"
#include "web/webkeeper/webkeeper.h"

namespace webkeeper {

namespace {

// Copies the state of the server and of one mailbox into snapshot objects, so that the pages need
// no open mailbox or enumeration while they write. Texts and lists of unknown length are read by
// trying a buffer and enlarging it when the call reports ERROR_MORE_DATA. A mailbox property that
// cannot be read becomes 0 or empty, which the pages cannot tell from a value stored that way.
struct EnumerationClose {
    void operator()(DomainEnumeration* e) const { CloseDomainEnumeration(e); }
};

// A text property read whole; "" when it cannot be read.
std::string readText(MailboxHandle* mailbox, const char* name) {
    std::string buffer(128, '\0');
    // Two attempts are enough for a value that stays the same: one of 300 bytes fails with 128,
    // reports 300 and is read on the second. If it grows in between, the result is empty.
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (GetMailboxProperty(mailbox, name, buffer.data(), &size, nullptr)) {
            buffer.resize(std::min<size_t>(size, buffer.size()));
            return std::string(buffer.c_str());
        }
        // Asking again makes sense just when the reported size exceeds the buffer; otherwise the
        // second attempt would fail in the same way.
        if (GetLastError() != ERROR_MORE_DATA || size <= buffer.size())
            return "";
        buffer.assign(size, '\0');
    }
    return "";
}

// The name the server is known by: its machine name, which is empty for
// this machine, whose computer name stands in.
std::string serverName(ServerHandle* server) {
    char name[258] = "";
    // Holding back one byte of the zeroed array keeps the name terminated whatever the call writes
    // within the size.
    DWORD size = sizeof name - 1;
    if (GetMailServerConstant(server, "MachineName", name, &size) && name[0] != '\0')
        return name;
    DWORD length = sizeof name - 1;
    if (!GetUncComputerName(name, &length))
        return "";
    std::string unc = name;
    // Strips the leading backslashes of the UNC form. If nothing else is there the search returns
    // npos, and limiting it to the length makes substr return an empty string instead of throwing.
    return unc.substr(std::min(unc.find_first_not_of('\\'), unc.size()));
}

} // namespace

void CServerSnapshot::Load(ServerHandle* server) {
    Server = server;
    ServerName = serverName(server);
    // Emptied before the enumeration starts, so a failure leaves no domains instead of those from
    // the previous load.
    Domains.clear();
    std::unique_ptr<DomainEnumeration, EnumerationClose> e(StartDomainEnumeration(server, TRUE));
    if (!e)
        return;
    // Names of any length are read whole: a short buffer grows and the same
    // name is asked for again.
    std::string name(256, '\0');
    for (;;) {
        // Set anew in each round, because the call overwrites it with its own result.
        DWORD length = static_cast<DWORD>(name.size());
        if (FindNextDomain(e.get(), name.data(), &length)) {
            Domains.emplace_back(name.c_str());
            continue;
        }
        // Any other error, the normal end of the list included, finishes the loop and keeps the
        // names found so far. The size limit stops the growth if a name is still reported as too
        // long.
        if (GetLastError() != ERROR_MORE_DATA || name.size() >= 65536)
            break;
        // At least doubles the buffer and leaves room for the terminator: from 256, a reported
        // length of 700 gives 701, and one of 300 gives 512.
        name.assign(std::max<size_t>(name.size() * 2, length + 1), '\0');
    }
}

// Returns false when the mailbox cannot be opened. Address is already the new one by then while
// the other members still hold the previous mailbox, so the snapshot must not be used after a
// failure.
bool CMailboxSnapshot::Load(ServerHandle* server, const std::string& address) {
    Address = address;
    size_t at = address.find('@');
    std::string name = at == std::string::npos ? "" : address.substr(0, at);
    std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    webframe::OwnedMailbox mailbox(OpenMailbox(server, name.c_str(), domain.c_str()));
    if (!mailbox)
        return false;
    struct NumberField {
        const char* name;
        DWORD CMailboxSnapshot::*field;
    } numbers[] = {
        {"Privilege", &CMailboxSnapshot::Privilege},
        {"QuotaLimit", &CMailboxSnapshot::QuotaLimit},
        {"QuotaTrigger", &CMailboxSnapshot::QuotaTrigger},
        {"DontDeliver", &CMailboxSnapshot::DontDeliver},
        {"EnableAutoReply", &CMailboxSnapshot::EnableAutoReply},
        {"ReplyOnce", &CMailboxSnapshot::ReplyOnce},
        {"Trusted", &CMailboxSnapshot::Trusted},
        {"EchoMessage", &CMailboxSnapshot::EchoMessage},
        {"QuotaMsgSize", &CMailboxSnapshot::QuotaMsgSize},
        {"QuotaNoMsgs", &CMailboxSnapshot::QuotaNoMsgs},
        {"QuotaTotSize", &CMailboxSnapshot::QuotaTotSize},
        {"QuotaLimitTime", &CMailboxSnapshot::QuotaLimitTime},
        {"QuotaTriggerTime", &CMailboxSnapshot::QuotaTriggerTime},
        {"QuotaLastChecked", &CMailboxSnapshot::QuotaLastChecked},
        {"MbxCreationDate", &CMailboxSnapshot::MbxCreationDate},
        {"MbxLastAccClient", &CMailboxSnapshot::MbxLastAccClient},
        {"MessageLife", &CMailboxSnapshot::MessageLife},
        {"MailboxLife", &CMailboxSnapshot::MailboxLife},
        {"UserType", &CMailboxSnapshot::UserType},
        {"ReplyOnlyIfToMe", &CMailboxSnapshot::ReplyOnlyIfToMe},
    };
    for (const NumberField& f : numbers) {
        DWORD value = 0;
        DWORD size = sizeof value;
        // An unreadable number becomes 0, which the mailbox page shows as "None" for a quota and
        // as an unknown time for a date.
        this->*f.field =
            GetMailboxProperty(mailbox.get(), f.name, &value, &size, nullptr) ? value : 0;
    }
    struct TextField {
        const char* name;
        std::string CMailboxSnapshot::*field;
    } texts[] = {
        {"FullName", &CMailboxSnapshot::FullName},
        {"ForwardTo", &CMailboxSnapshot::ForwardTo},
        {"CommandLine", &CMailboxSnapshot::CommandLine},
        {"ReplyFrom", &CMailboxSnapshot::ReplyFrom},
        {"Message", &CMailboxSnapshot::Message},
        {"MailboxDirectory", &CMailboxSnapshot::MailboxDirectory},
        {"MailboxName", &CMailboxSnapshot::MailboxName},
        {"MailboxDomain", &CMailboxSnapshot::MailboxDomain},
        {"MailboxDomain2", &CMailboxSnapshot::MailboxDomain2},
    };
    for (const TextField& f : texts)
        this->*f.field = readText(mailbox.get(), f.name);
    char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
    // Without readable keys the string is empty, and the mailbox page then refuses forwarding to a
    // plain user.
    AccessKeys = GetMailboxAccessKeys2(server, mailbox.get(), keys, sizeof keys) ? keys : "";
    // The stored password is not read: old passwords are checked with
    // ValidMailboxPassword.
    NoReplyTo.clear();
    std::string list(256, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD size = static_cast<DWORD>(list.size());
        if (GetMailboxProperty(mailbox.get(), "NoReplyTo", list.data(), &size, nullptr)) {
            list.resize(std::min<size_t>(size, list.size()));
            // The list is a run of zero-terminated strings closed by an empty one. For ab and cd
            // the items start at 0 and 3, and the zero at 6 ends the loop. The length is tested
            // first, because pos can pass the end when the closing zero is absent.
            for (size_t pos = 0; pos < list.size() && list[pos] != '\0';) {
                std::string item(list.c_str() + pos);
                pos += item.size() + 1;
                NoReplyTo.push_back(std::move(item));
            }
            break;
        }
        // Gives up with an empty list, and Load still reports success.
        if (GetLastError() != ERROR_MORE_DATA || size <= list.size())
            break;
        list.assign(size, '\0');
    }
    return true;
}

} // namespace webkeeper
