// The refusals, arguments and list elements the administrators' mailbox and mail-list commands
// share.
#include "services/postwarden/admin_commands.h"

#include "services/postwarden/rights.h"

namespace postwarden {

void ReplyBadSyntax(ManagementSession* session, const char* code) {
    ReplyStatus(session, std::string(code) + " " + Quote("Bad syntax"));
}

void RefuseAdministration(ManagementSession* session) {
    ReplyStatus(session, "524 " + Quote("Insufficient privilege"));
}

// With percent set, "joe%example.org" splits into "joe" and "example.org"; without it the whole
// text stays the name. An "@" found first takes precedence over any "%".
ObjectName AdminTarget(ManagementSession* session, const std::string& text, bool percent,
                       bool skipLeadingAt) {
    ObjectName target = SplitObjectName(text, percent, skipLeadingAt);
    target.Domain =
        target.HasDomain ? NormaliseGivenDomain(session->Connection->Server, target.Domain) : "";
    return target;
}

void ReplyLookupFailure(ManagementSession* session, const char* status, const char* missing,
                        const char* call) {
    // Read before any reply is built, since later calls may change the thread's last error. The
    // final branch relies on it too: ReplyCallError reads it again itself.
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
        ReplyStatus(session, std::string(status) + " " + Quote(missing));
    else if (error == ERROR_NO_SUCH_DOMAIN)
        ReplyStatus(session, std::string(status) + " " + Quote("No such domain"));
    else
        ReplyCallError(session, 520, call);
}

bool AdministeredDomainArgument(ManagementSession* session, std::string* domain) {
    // Cleared first so that a command without arguments is checked below against "", the default
    // domain.
    domain->clear();
    if (!session->Args.empty()) {
        if (!TextArgument(session, 0, domain)) {
            ReplyBadSyntax(session, "521");
            return false;
        }
        *domain = NormaliseGivenDomain(session->Connection->Server, *domain);
    }
    // Checked after normalising, so the right is tested on the very spelling the caller goes on to
    // use.
    if (!MayAdministerDomain(session, *domain)) {
        RefuseAdministration(session);
        return false;
    }
    return true;
}

// The element is filled in place inside all.Items; nothing else may be appended to that list while
// the reference is in use.
void AddNamedElement(ReplyToken& all, std::string_view name, LONG plugin) {
    ReplyToken& element = AddListToken(all.Items);
    AddQuotedToken(element.Items, name);
    AddNumberToken(element.Items, plugin, false);
}

} // namespace postwarden
