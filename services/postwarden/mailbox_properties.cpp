// The properties and password of an open mailbox: list, get, set, changed, new password.
#include "services/postwarden/session.h"

#include <cstring>

#include "basekit.h"
#include "services/postwarden/property_values.h"
#include "services/postwarden/rights.h"

namespace postwarden {

namespace {

// Serves the commands on the mailbox that the session's Tag selects. A handler that changes
// something checks its arguments first, then the session's rights, then calls the store and sends
// one reply. Ordinary reads go through readMailboxValue and the shared reply functions, which also
// hide values the session may not read. Writes go through writeMailboxValue, which answers its own
// failure, so a caller that gets false must return without replying again.
std::string syntax() {
    return "531 " + Quote("Bad syntax");
}

void refusePrivilege(ManagementSession* session) {
    ReplyStatus(session, "532 " + Quote("Insufficient privilege"));
}

// Writes one checked value; false once the failure is answered.
bool writeMailboxValue(ManagementSession* session, MailboxHandle* mailbox,
                       const PropertyWrite& write) {
    // A write without a value passes a null pointer instead of the data.
    if (SetMailboxProperty(mailbox, write.Type, write.Name.c_str(),
                           write.HasValue ? write.Data.data() : nullptr,
                           static_cast<DWORD>(write.Data.size())))
        return true;
    ReplyCallError(session, 530, "SetMailboxProperty");
    return false;
}

MailboxHandle* taggedMailbox(ManagementSession* session) {
    return FindTaggedMailbox(session, session->Tag);
}

// Binds the mailbox and property name into a callback, so ReadPropertyValue supplies the buffer
// and this code needs no size limit of its own.
bool readMailboxValue(MailboxHandle* mailbox, const std::string& name, std::string* data,
                      DWORD* type) {
    return ReadPropertyValue(
        [&](void* buffer, DWORD* size, DWORD* got) {
            return GetMailboxProperty(mailbox, name.c_str(), buffer, size, got);
        },
        data, type);
}

} // namespace

void CmdListMailboxProperties(ManagementSession* session) {
    ReplyPropertyRules(session, MailboxPropertyRules());
}

void CmdGetMailboxProperties(ManagementSession* session) {
    MailboxHandle* handle = taggedMailbox(session);
    // The handle is looked up once and captured, so all the names in one request are read from the
    // same mailbox.
    ReplyPropertyValues(session, MailboxPropertyRules(), "GetMailboxProperty",
                        [&](const std::string& name, std::string* value, DWORD* type) {
                            return readMailboxValue(handle, name, value, type);
                        });
}

void CmdGetMailboxProperty(ManagementSession* session) {
    std::string name;
    if (!TextArgument(session, 0, &name)) {
        ReplyStatus(session, syntax());
        return;
    }
    MailboxHandle* mailbox = taggedMailbox(session);
    // The comparison is case-sensitive; any other spelling takes the ordinary read below.
    if (name == "MbxAccessKeys") {
        // The effective keys: every "X" resolved from the domain or server.
        char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
        if (!GetMailboxAccessKeys2(session->Connection->Server, mailbox, keys, sizeof keys)) {
            // Reported under the same call name as the ordinary read, though a different function
            // failed.
            ReplyCallError(session, 530, "GetMailboxProperty");
            return;
        }
        // The null rule table makes ReplyPropertyValue skip both the type lookup and the hiding of
        // secrets; the type is already known to be REG_SZ.
        ReplyPropertyValue(session, nullptr, name, REG_SZ, keys, NumberStyle::HexWhenNegative);
        return;
    }
    std::string value;
    DWORD type = 0;
    if (!readMailboxValue(mailbox, name, &value, &type)) {
        ReplyCallError(session, 530, "GetMailboxProperty");
        return;
    }
    // With the rule table given, a type of REG_NONE is replaced by the declared one, and a value
    // the session may not read is blanked.
    ReplyPropertyValue(session, MailboxPropertyRules(), name, type, std::move(value),
                       NumberStyle::HexWhenNegative);
}

void CmdSetMailboxProperty(ManagementSession* session) {
    if (session->Args.empty()) {
        ReplyStatus(session, syntax());
        return;
    }
    PropertyWrite write;
    // Only the first argument is looked at. A BadType result is answered here as "Bad syntax" by
    // RefusePropertyValue, whereas the list command has its own text for it.
    ValueShape shape = ParsePropertyTriple(session->Args[0], true, false, &write);
    if (shape != ValueShape::Ok) {
        RefusePropertyValue(session, shape);
        return;
    }
    MailboxHandle* mailbox = taggedMailbox(session);
    if (!MaySetMailboxProperty(session, mailbox, write, false)) {
        refusePrivilege(session);
        return;
    }
    if (!writeMailboxValue(session, mailbox, write))
        return;
    ReplyStatus(session, "230 Ok");
}

void CmdSetMailboxProperties(ManagementSession* session) {
    if (session->Args.empty() || session->Args[0].Type != TokenType::List) {
        ReplyStatus(session, syntax());
        return;
    }
    // Every element is checked before the first is written: a refused or
    // malformed list changes nothing.
    std::vector<PropertyWrite> writes(session->Args[0].Items.size());
    MailboxHandle* mailbox = taggedMailbox(session);
    // Each triple is parsed into its presized slot, so the later loops see the writes in request
    // order. An empty list passes through all three loops and is answered "230 Ok".
    for (size_t i = 0; i < writes.size(); ++i) {
        ValueShape shape = ParsePropertyTriple(session->Args[0].Items[i], false, true, &writes[i]);
        switch (shape) {
        case ValueShape::Ok:
            break;
        case ValueShape::BadShape:
        case ValueShape::TooLong:
            RefusePropertyValue(session, shape);
            return;
        case ValueShape::BadType:
            ReplyStatus(session, "530 " + Quote("Unknown data type"));
            return;
        }
    }
    // Rights are checked in a loop of their own: merged with the writing loop, a refusal on the
    // second element would come after the first was already stored.
    for (const PropertyWrite& write : writes)
        if (!MaySetMailboxProperty(session, mailbox, write, true)) {
            refusePrivilege(session);
            return;
        }
    // Writing stops at the first failure and earlier writes stay. With three elements and a
    // failure on the second, the first is stored, the third is not tried, and the only reply is
    // the error.
    for (const PropertyWrite& write : writes)
        if (!writeMailboxValue(session, mailbox, write))
            return;
    ReplyStatus(session, "230 Ok");
}

// Takes no arguments. The answer is a single Yes or No atom followed by the status.
void CmdNewMailboxProperty(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, syntax());
        return;
    }
    ReplyList data;
    AddAtomToken(data, NewMailboxPropertiesAvailable(taggedMailbox(session)) ? "Yes" : "No");
    ReplyWithData(session, std::move(data), "230 Ok");
}

// Tries the regular change first, which needs the current password, and falls back to setting the
// new one directly when the session has that right. The plain text passes through several buffers,
// each wiped once it is no longer needed.
void CmdNewPassword(ManagementSession* session) {
    std::string given;
    if (session->Args.size() != 1 || !TextArgument(session, 0, &given)) {
        ReplyStatus(session, syntax());
        return;
    }
    MailboxHandle* mailbox = taggedMailbox(session);
    // The new password as text; a text sealed under this installation's key
    // is taken unsealed.
    char unsealed[256] = "";
    std::string password = UnscramblePassword(given.c_str(), unsealed, sizeof unsealed)
                               ? std::string(unsealed)
                               : given;
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
    // again.
    explicit_bzero(unsealed, sizeof unsealed);
    explicit_bzero(given.data(), given.size());
    // Has to run on every way out from here on, so a new early return must call it too.
    auto done = [&] { explicit_bzero(password.data(), password.size()); };
    if (!MaySetMailboxPassword(session, mailbox)) {
        done();
        refusePrivilege(session);
        return;
    }
    char current[MAILBOX_PASSWORD_MAX + 1] = "";
    // Names the call to report; null means success. The current password is fetched only to be
    // handed to ChangeMailboxPassword.
    const char* failed = nullptr;
    if (!GetMailboxPassword(mailbox, current, sizeof current))
        failed = "GetMailboxPassword";
    else if (!ChangeMailboxPassword(mailbox, current, password.c_str()))
        failed = "ChangeMailboxPassword";
    explicit_bzero(current, sizeof current);
    // An administrator sets it outright where the store cannot change it.
    if (failed != nullptr && MaySetPasswordOutright(session))
        failed = SetMailboxPassword(mailbox, password.c_str()) ? nullptr : "SetMailboxPassword";
    done();
    if (failed != nullptr) {
        ReplyCallError(session, 530, failed);
        return;
    }
    // Runs only after the store has accepted the new password, so a failed change does not get
    // here.
    KeepOwnPassword(session, mailbox);
    ReplyStatus(session, "230 Ok");
}

} // namespace postwarden
