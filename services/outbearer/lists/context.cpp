// The opened-list context of the list server and the addresses made from it.
#include "services/outbearer/lists/lists.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "basekit.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "cofferhub.h"
#include "services/outbearer/queue/router.h"
#include "platform/ascii.h"

namespace outbearer {

namespace {

using mv::ctype::lowerCase;

// A fixed-width string property: "" when unreadable or not a string.
std::string fixedString(MailingListHandle* list, const char* name, size_t width) {
    // The buffer has one byte more than the size passed to the read, and it starts zeroed, so a
    // value that fills the whole width still ends in a NUL. The result stops at the first NUL or
    // at width bytes.
    std::vector<char> buffer(width + 1, '\0');
    DWORD size = static_cast<DWORD>(width);
    DWORD type = 0;
    if (!GetMailingListProperty(list, name, buffer.data(), &size, &type))
        return "";
    // type starts at 0, so a read that leaves it untouched counts as a string; a reported type
    // other than REG_SZ gives "".
    if (type != REG_SZ && type != 0)
        return "";
    return std::string(buffer.data(), strnlen(buffer.data(), width));
}

// The result of GetListDword can be ignored because it zeroes the value on failure: a missing or
// mistyped property reads as 0, the same as one stored as 0.
DWORD dword(MailingListHandle* list, const char* name) {
    DWORD value = 0;
    GetListDword(list, name, &value);
    return value;
}

} // namespace

// Tries a 512-byte buffer first and asks again only when the value is larger. An unreadable value,
// one of another type and an empty one all come back as "", so callers cannot tell them apart.
std::string GetListString(MailingListHandle* list, const char* name) {
    std::vector<char> buffer(512, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    if (GetMailingListProperty(list, name, buffer.data(), &size, &type)) {
        if (type != REG_SZ && type != 0)
            return "";
        return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
    }
    // After ERROR_MORE_DATA, size is taken as the length the value needs; any other failure, or a
    // needed length of 0, ends here.
    if (GetLastError() != ERROR_MORE_DATA || size == 0)
        return "";
    // The extra zeroed byte is not offered to the second read, so the text stays terminated
    // whatever that read fills. The second read gets its own size variable and must report REG_SZ
    // explicitly.
    buffer.assign(size + 1, '\0');
    DWORD again = size;
    if (!GetMailingListProperty(list, name, buffer.data(), &again, &type) || type != REG_SZ)
        return "";
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

// *value is 0 on every failure, even if the property call wrote something before it failed or
// reported another type. A type mismatch sets ERROR_INVALID_DATA itself, since the property call
// succeeded and left no error for it.
BOOL GetListDword(MailingListHandle* list, const char* name, DWORD* value) {
    *value = 0;
    DWORD size = sizeof *value;
    DWORD type = 0;
    if (!GetMailingListProperty(list, name, value, &size, &type)) {
        *value = 0;
        return FALSE;
    }
    if (type != REG_DWORD && type != 0) {
        *value = 0;
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return TRUE;
}

// Opens the list and copies its properties into a new context, which the caller releases with
// FreeListContext. Returns null when memory runs out or the list does not open; in the second case
// GetLastError tells why. Unreadable properties do not fail the load: they become "" or 0.
ListContext* LoadListContext(ServerHandle* server, const char* name, const char* domain) {
    auto* c = new (std::nothrow) ListContext;
    if (c == nullptr)
        return nullptr;
    c->Server = server;
    c->Name = lowerCase(std::string(name).substr(0, 255));
    // Kept as the caller gave it, apart from the cut to 256 bytes, and separate from Domain, which
    // may be replaced below: ReopenListContext must open the list with the same argument as here.
    c->DomainArgument = domain != nullptr ? std::string(domain).substr(0, 256) : "";
    c->List = OpenMailingList(server, c->Name.c_str(), c->DomainArgument.c_str());
    if (c->List == nullptr) {
        // Saved before the delete, which could change the last error.
        DWORD error = GetLastError();
        delete c;
        SetLastError(error);
        return nullptr;
    }
    MailingListHandle* l = c->List;
    c->BouncesTo = fixedString(l, "BouncesTo", 521);
    c->Domain = c->DomainArgument;
    // The list's own Domain text names its folder under the spool and the
    // %d of its command line: only a domain name is taken, else the default.
    if (c->Domain.empty())
        c->Domain = fixedString(l, "Domain", 256);
    // Applies to the caller's domain as well as to the stored one. A rejected name becomes empty,
    // which leads to the default domain at the end of the load.
    if (!IsValidDomainName(c->Domain.c_str()))
        c->Domain.clear();
    c->DigestFrequency = fixedString(l, "DigestFrequency", 19);
    c->DigestSubject = fixedString(l, "DigestSubject", 127);
    c->DigestContents = dword(l, "DigestContents");
    c->DigestMessageNo = dword(l, "DigestMessageNo");
    c->BounceAction = dword(l, "BounceAction");
    c->ModeratorControlJoin = dword(l, "ModeratorControlJoin");
    c->ModeratorControlLeave = dword(l, "ModeratorControlLeave");
    c->ReplyToList = dword(l, "ReplyToList");
    c->Trusted = dword(l, "Trusted");
    c->MaxMessageSize = dword(l, "MaxMessageSize");
    // These texts have no fixed width, so they go through GetListString, which grows its buffer,
    // and not through fixedString, which would cut them.
    struct {
        std::string* Field;
        const char* Name;
    } strings[] = {{&c->Moderator, "Moderator"},
                   {&c->MessageHeaderDirectives, "MessageHeaderDirectives"},
                   {&c->MessageFooterDirectives, "MessageFooterDirectives"},
                   {&c->WelcomeMessageDirectives, "WelcomeMessageDirectives"},
                   {&c->GoodbyeMessageDirectives, "GoodbyeMessageDirectives"},
                   {&c->HelpMessageDirectives, "HelpMessageDirectives"},
                   {&c->WelcomeMessageSubject, "WelcomeMessageSubject"},
                   {&c->GoodbyeMessageSubject, "GoodbyeMessageSubject"},
                   {&c->HelpMessageSubject, "HelpMessageSubject"},
                   {&c->HeaderScript, "HeaderScript"},
                   {&c->CommandLine, "CommandLine"},
                   {&c->RequestCommandLine, "RequestCommandLine"}};
    for (auto& s : strings)
        *s.Field = GetListString(l, s.Name);
    c->LogRequestCommands = dword(l, "LogRequestCommands");
    c->NoMultipleCommands = dword(l, "NoMultipleCommands");
    c->EnableReview = dword(l, "EnableReview");
    c->EnableExtendedCommands = dword(l, "EnableExtendedCommands");
    c->NotifyOnNewMember = dword(l, "NotifyOnNewMember");
    c->NotifyOnMemberLeave = dword(l, "NotifyOnMemberLeave");
    c->Disable = dword(l, "Disable");
    // Domain can still be empty after this if the server yields no default name;
    // MakeRequestAddress asks once more in that case.
    if (c->Domain.empty()) {
        char fallback[MV_DOMAIN_NAME_SIZE] = "";
        GetDefaultDomainName(server, fallback, sizeof fallback);
        c->Domain = fallback;
    }
    return c;
}

// Accepts null, and a context whose List is null after a failed reopen. The result of closing the
// list is dropped here; a caller that must know whether the close succeeded uses ReopenListContext
// first.
void FreeListContext(ListContext* context) {
    if (context == nullptr)
        return;
    if (context->List != nullptr)
        CloseMailingList(context->List);
    delete context;
}

// Closes the list to learn whether that succeeded, then opens it again under the same name and
// domain argument. The list is reopened even when the close failed, so List is replaced either way
// and may be null afterwards. The properties already copied into the context are not read again.
BOOL ReopenListContext(ListContext* context) {
    BOOL closed = TRUE;
    DWORD error = 0;
    if (context->List != nullptr) {
        closed = CloseMailingList(context->List);
        // Taken before OpenMailingList runs, as that call may overwrite the last error.
        error = closed ? 0 : GetLastError();
    }
    context->List =
        OpenMailingList(context->Server, context->Name.c_str(), context->DomainArgument.c_str());
    if (!closed) {
        // A close that failed without leaving a code is still reported as an error, never as 0.
        SetLastError(error != 0 ? error : ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE; // written; a list that cannot be opened again shows at its next use
}

std::string MakeAddress(const char* localPart, const char* domain) {
    // Room for the worst case: a backslash before every character doubles the length, and two
    // quotes and the NUL fit in the 8 spare bytes.
    std::vector<char> quoted(std::strlen(localPart) * 2 + 8, '\0');
    QuoteLocalPart(localPart, quoted.data(), static_cast<DWORD>(quoted.size()));
    std::string address = quoted.data();
    if (domain != nullptr && domain[0] != '\0')
        address += std::string("@") + domain;
    return address;
}

std::string MakeListAddress(const ListContext* context) {
    return MakeAddress(context->Name.c_str(), context->Domain.c_str());
}

// The suffix joins the name before quoting, so a name that needs quotes gets them around the whole
// local part. A default domain looked up here is used for this address only and not stored in the
// context.
std::string MakeRequestAddress(const ListContext* context) {
    std::string domain = context->Domain;
    if (domain.empty()) {
        char fallback[MV_DOMAIN_NAME_SIZE] = "";
        GetDefaultDomainName(context->Server, fallback, sizeof fallback);
        domain = fallback;
    }
    return MakeAddress((context->Name + "-request").c_str(), domain.c_str());
}

std::string MakeListReplyAddress(const ListContext* context) {
    // Answers to a digest go to its parent list: "news-digest" becomes "news", 7 being the length
    // of "-digest". EndsWithSuffix wants something before the suffix, so the base is never empty.
    if (EndsWithSuffix(context->Name.c_str(), "-digest")) {
        std::string base = context->Name.substr(0, context->Name.size() - 7);
        return MakeAddress(base.c_str(), context->Domain.c_str());
    }
    return MakeListAddress(context);
}

// Lowercases the domain and replaces it by the server's normal form when there is one; the local
// part keeps its case. A bare name gets the default domain only if qualify is set.
std::string NormaliseListAddress(ServerHandle* server, const std::string& address, bool qualify) {
    const char* start = address.c_str();
    const char* end = SkipLocalPart(start);
    std::string local(start, static_cast<size_t>(end - start));
    if (*end != '@' && *end != '\0')
        return address; // not an address: left as it is
    std::string domain = *end == '@' ? std::string(end + 1) : std::string();
    if (domain.empty() && !qualify)
        return address;
    char normal[MV_DOMAIN_NAME_SIZE] = "";
    if (NormaliseDomainName(server, domain.c_str(), nullptr, normal, sizeof normal)) {
        if (normal[0] == '\0')
            GetDefaultDomainName(server, normal, sizeof normal);
        if (normal[0] != '\0')
            domain = normal;
    }
    return domain.empty() ? local : local + "@" + lowerCase(domain);
}

// Lowercases the local part too, so spellings that differ only in case give one key. If the
// address does not split into a local part, the whole text serves as the key.
std::string ListAnswerKey(ServerHandle* server, const std::string& address) {
    std::string normal = NormaliseListAddress(server, address, true);
    char local[RCP_ADDRESS_SIZE] = "";
    char domain[MV_DOMAIN_NAME_SIZE] = "";
    SplitAddress(normal.c_str(), local, sizeof local, domain, sizeof domain);
    if (local[0] == '\0')
        return lowerCase(normal);
    return lowerCase(local) + (domain[0] != '\0' ? "@" + lowerCase(domain) : "");
}

namespace {

// A domain of this server as written (a synonym among them): its stored name
// ("" for the default domain) and the name its addresses are counted under.
bool localDomain(ServerHandle* server, const char* domain, std::string* stored,
                 std::string* shown) {
    // The outputs are written only when the result is true. A domain that does not normalise, open
    // or yield its name gives false.
    char normal[MV_DOMAIN_NAME_SIZE] = "";
    if (!NormaliseDomainName(server, domain, nullptr, normal, sizeof normal))
        return false;
    char name[MV_DOMAIN_NAME_SIZE] = "";
    if (normal[0] != '\0') {
        DomainHandle* handle = OpenDomain(server, normal);
        if (handle == nullptr)
            return false;
        DWORD size = sizeof name;
        bool read = GetDomainProperty(handle, "DomainName", name, &size, nullptr) != FALSE;
        // Closed before the result of the read is examined, so both outcomes release the handle.
        CloseDomain(handle);
        if (!read)
            return false;
        name[sizeof name - 1] = '\0';
    }
    *stored = name;
    if (stored->empty()) {
        char fallback[MV_DOMAIN_NAME_SIZE] = "";
        GetDefaultDomainName(server, fallback, sizeof fallback);
        *shown = fallback;
    } else {
        *shown = *stored;
    }
    return true;
}

} // namespace

// Several addresses that lead to one mailbox share one key: the alias is resolved first, then the
// mailbox followed to the real one. Wherever this cannot be done, the key is ListAnswerKey of the
// resolved address.
std::string ListAnswerCountKey(ServerHandle* server, const std::string& address) {
    std::string normal = NormaliseListAddress(server, address, true);
    char resolved[RCP_ADDRESS_SIZE] = "";
    ResolveAddressAlias(server, normal.c_str(), resolved, sizeof resolved);
    // An empty result means no alias applied, and the normalised address goes on.
    std::string target = resolved[0] != '\0' ? resolved : normal;
    char local[RCP_ADDRESS_SIZE] = "";
    char domain[MV_DOMAIN_NAME_SIZE] = "";
    SplitAddress(target.c_str(), local, sizeof local, domain, sizeof domain);
    std::string name = lowerCase(local);
    std::string stored, shown;
    if (name.empty() || !localDomain(server, domain, &stored, &shown))
        return ListAnswerKey(server, target);
    // A domain's catchall is no address of its own: each name it takes in
    // keeps its count, or every stranger answered through it would share ten.
    const char* in = stored.empty() ? nullptr : stored.c_str();
    MailboxHandle* mailbox = OpenMailbox(server, name.c_str(), in);
    if (mailbox != nullptr)
        mailbox = AgentListServices.FollowRealMailbox(server, mailbox, name, in);
    if (mailbox == nullptr)
        return ListAnswerKey(server, target);
    // The handle is the one FollowRealMailbox returned; it was needed only to show that a mailbox
    // exists.
    CloseMailbox(mailbox);
    // Uses shown, not stored: for the default domain stored is empty, and the key would end in a
    // bare "@".
    return lowerCase(name) + "@" + lowerCase(shown);
}

// Ignores case. The name must be longer than the suffix, which also keeps name + n - s inside the
// string.
bool EndsWithSuffix(const char* name, const char* suffix) {
    size_t n = std::strlen(name), s = std::strlen(suffix);
    return n > s && strcasecmp(name + n - s, suffix) == 0;
}

// Lists of the default domain lie directly under base, others in a folder of their domain: with
// base "/lists", "News" gives "/lists/news", or "/lists/~example.org/news" for Example.org.
// Lowercasing gives one path for all spellings. There is no trailing slash, so a caller can append
// a suffix such as "-request" to the name.
std::string BuildListDirectory(ServerHandle* server, const char* base, const char* domain,
                               const char* name) {
    std::string path = base;
    if (path.empty() || path.back() != '/')
        path += '/';
    // A text that is no domain name never becomes a path: the default's folder.
    if (domain != nullptr && domain[0] != '\0' && IsValidDomainName(domain)) {
        char fallback[MV_DOMAIN_NAME_SIZE] = "";
        GetDefaultDomainName(server, fallback, sizeof fallback);
        if (strcasecmp(domain, fallback) != 0)
            path += "~" + lowerCase(domain) + "/";
    }
    return path + lowerCase(name);
}

} // namespace outbearer
