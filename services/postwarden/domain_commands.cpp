// The domains of the server and the parsing of an address for a client.
#include "services/postwarden/session.h"

#include "basekit.h"
#include "realmhub.h"

namespace postwarden {

// Answers two client commands, one listing the server's domains and one splitting an address. Both
// check their arguments first and reply with a status line alone on failure. On success they fill
// one list token in a local ReplyList and hand it over with the final status.
void CmdListDomains(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, "521 " + Quote("Bad syntax"));
        return;
    }
    ServerHandle* server = session->Connection->Server;
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    char name[257] = "";
    if (!GetDefaultDomainName(server, name, sizeof name)) {
        ReplyCallError(session, 520, "GetDefaultDomainName");
        return;
    }
    // The default domain leads the list; the enumerated names follow in the order they come.
    AddQuotedToken(all.Items, name);
    DomainEnumeration* domains = StartDomainEnumeration(server, FALSE);
    if (domains == nullptr) {
        ReplyCallError(session, 520, "StartDomainEnumeration");
        return;
    }
    for (;;) {
        // Set afresh each round, since the call gets its address and may change it.
        DWORD length = sizeof name;
        if (!FindNextDomain(domains, name, &length))
            break;
        name[sizeof name - 1] = '\0';
        AddQuotedToken(all.Items, name);
    }
    // Saved before the close, which could overwrite the code that tells a normal end from a
    // failure.
    DWORD error = GetLastError();
    CloseDomainEnumeration(domains);
    SetLastError(error);
    // Any other code drops the names gathered so far, so a client never gets a partial list as
    // complete.
    if (error != ERROR_NO_MORE_ITEMS) {
        ReplyCallError(session, 520, "FindNextDomain");
        return;
    }
    ReplyWithData(session, std::move(data), "220 Ok");
}

void CmdParseAddress(ManagementSession* session) {
    std::string text;
    if (!TextArgument(session, 0, &text)) {
        ReplyStatus(session, "501 " + Quote("Bad syntax"));
        return;
    }
    char address[261] = "";
    char display[129] = "";
    // The result is not checked; the buffers start empty, so an unparsed text fails the test
    // below.
    ParseFirstAddress(text.c_str(), address, sizeof address, display, sizeof display);
    // A local part and then "@": anything else is no address to give back.
    const char* behind = SkipLocalPart(address);
    if (behind == address || *behind != '@') {
        ReplyStatus(session, "504 " + Quote("Invalid address"));
        return;
    }
    ReplyList data;
    ReplyToken& element = AddListToken(data);
    AddQuotedToken(element.Items, address);
    AddQuotedToken(element.Items, display);
    ReplyWithData(session, std::move(data), "200 Ok");
}

} // namespace postwarden
