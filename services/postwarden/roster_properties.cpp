// The properties and members of an open mail list.
#include "services/postwarden/session.h"
#include "services/postwarden/messages.h"

#include <strings.h>

#include "services/postwarden/property_values.h"
#include "services/postwarden/rights.h"

namespace postwarden {

namespace {

std::string syntax() {
    return "531 " + Quote("Bad syntax");
}

// Looked up afresh at each use because keepMemberChanges swaps the handle behind the tag; a
// pointer kept across that call would refer to a closed list. The handlers use the result
// untested, so the tag must name an open list.
MailingListHandle* taggedRoster(ManagementSession* session) {
    return FindTaggedRoster(session, session->Tag);
}

bool readRosterValue(MailingListHandle* list, const std::string& name, std::string* data,
                     DWORD* type) {
    // ReadPropertyValue supplies the buffer, size and type pointers, and the lambda only binds the
    // list and the name, so single and bulk reads share one path.
    return ReadPropertyValue(
        [&](void* buffer, DWORD* size, DWORD* got) {
            return GetMailingListProperty(list, name.c_str(), buffer, size, got);
        },
        data, type);
}

// One text argument and nothing else.
bool onlyText(ManagementSession* session, std::string* out) {
    // The count is tested as well because TextArgument looks at index 0 alone and would let
    // further arguments pass.
    return session->Args.size() == 1 && TextArgument(session, 0, out);
}

// Membership plug-ins may keep member changes in memory until the list is
// closed: the list is closed (which writes them out) and opened again under
// the same tag, so an acknowledged change outlives the process. FALSE with
// the reply queued when the write-out failed.
bool keepMemberChanges(ManagementSession* session) {
    // The name and domain are read while the handle is still open, as they are all that is left to
    // find the list by once it is closed.
    MailingListHandle* list = taggedRoster(session);
    char name[MAILING_LIST_NAME_MAX + 1] = "";
    char domain[257] = "";
    DWORD size = sizeof name;
    GetMailingListProperty(list, "ListName", name, &size, nullptr);
    size = sizeof domain;
    GetMailingListProperty(list, "ListDomain", domain, &size, nullptr);
    // The last byte is forced to zero, so a value that filled the buffer without a terminator
    // still ends inside it.
    name[sizeof name - 1] = '\0';
    domain[sizeof domain - 1] = '\0';
    bool written = CloseMailingList(list) != FALSE;
    // Saved at once, because the reopen below may overwrite the error that the reply for a failed
    // close has to report.
    DWORD error = GetLastError();
    // Reopened even when the close failed, so that the client's tag goes on working after the
    // error reply.
    MailingListHandle* again = OpenMailingList(session->Connection->Server, name, domain);
    if (again != nullptr) {
        ReplaceTaggedRoster(session, session->Tag, again);
    } else {
        // The change stands or fell with the close; only the tag is lost.
        std::string why = std::to_string(GetLastError());
        LogEntry(session, LOG_TYPE_ERR, session->Connection->Logging.ErrorGeneral, kMsgApiFailed,
                 {"OpenMailingList", why.c_str()});
        // The node is erased by hand: CloseTaggedRoster would close the old handle a second time.
        // The erase invalidates the iterator, hence the break straight after it.
        for (auto it = session->OpenRosters.begin(); it != session->OpenRosters.end(); ++it)
            if (it->Tag == session->Tag) {
                session->OpenRosters.erase(it);
                break;
            }
    }
    // Only the close decides the answer. When the reopen alone fails, the function still returns
    // true and the client sees "230 Ok", but its next command with this tag finds no list.
    if (!written) {
        SetLastError(error);
        ReplyCallError(session, 530, "CloseMailingList");
        return false;
    }
    return true;
}

// ADD and REMOVE of a member: change(list, address), then the change kept.
void changeMember(ManagementSession* session, BOOL (*change)(MailingListHandle*, const char*),
                  const char* call) {
    std::string address;
    if (!onlyText(session, &address)) {
        ReplyStatus(session, syntax());
        return;
    }
    // A refused change leaves at once, without the close and reopen, so the list stays open under
    // the same handle.
    if (!change(taggedRoster(session), address.c_str())) {
        ReplyCallError(session, 530, call);
        return;
    }
    // On false the error line is already queued, so nothing may be added here.
    if (keepMemberChanges(session))
        ReplyStatus(session, "230 Ok");
}

} // namespace

void CmdListRosterProperties(ManagementSession* session) {
    ReplyPropertyRules(session, RosterPropertyRules());
}

void CmdGetRosterProperty(ManagementSession* session) {
    std::string name;
    if (!TextArgument(session, 0, &name)) {
        ReplyStatus(session, syntax());
        return;
    }
    std::string value;
    DWORD type = 0;
    if (!readRosterValue(taggedRoster(session), name, &value, &type)) {
        ReplyCallError(session, 530, "GetMailingListProperty");
        return;
    }
    // Passing the rules marks this as a stored value: an open type is filled in from the table,
    // and a password goes out empty to those who may not read it.
    ReplyPropertyValue(session, RosterPropertyRules(), name, type, std::move(value),
                       NumberStyle::Decimal);
}

void CmdGetRosterProperties(ManagementSession* session) {
    // Reading does not go through keepMemberChanges, so the handle found once serves for all the
    // names.
    MailingListHandle* handle = taggedRoster(session);
    ReplyPropertyValues(session, RosterPropertyRules(), "GetMailingListProperty",
                        [&](const std::string& name, std::string* value, DWORD* type) {
                            return readRosterValue(handle, name, value, type);
                        });
}

void CmdSetRosterProperty(ManagementSession* session) {
    PropertyWrite write;
    if (session->Args.empty()) {
        ReplyStatus(session, syntax());
        return;
    }
    ValueShape shape = ParsePropertyTriple(session->Args[0], true, false, &write);
    if (shape != ValueShape::Ok) {
        RefusePropertyValue(session, shape);
        return;
    }
    // Asked after parsing, because the answer depends on which property is written, and before the
    // store is touched.
    if (!MaySetRosterProperty(session, taggedRoster(session), write)) {
        ReplyStatus(session, "532 " + Quote("Insufficient privilege"));
        return;
    }
    // A triple without a value reaches the store as a null pointer, which keeps it apart from a
    // write that carries data.
    if (!SetMailingListProperty(taggedRoster(session), write.Type, write.Name.c_str(),
                                write.HasValue ? write.Data.data() : nullptr,
                                static_cast<DWORD>(write.Data.size()))) {
        ReplyCallError(session, 530, "SetMailingListProperty");
        return;
    }
    // No keepMemberChanges here: that step is for member changes, and a property write leaves the
    // list open under its handle.
    ReplyStatus(session, "230 Ok");
}

void CmdNewRosterProperty(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, syntax());
        return;
    }
    ReplyList data;
    AddAtomToken(data, NewMailingListPropertiesAvailable(taggedRoster(session)) ? "Yes" : "No");
    ReplyWithData(session, std::move(data), "230 Ok");
}

void CmdListRosterMembers(ManagementSession* session) {
    if (!session->Args.empty()) {
        ReplyStatus(session, syntax());
        return;
    }
    MailingListHandle* list = taggedRoster(session);
    // The enumeration's position lives in the list handle itself: start, next and close all take
    // list, and there is no separate object to free.
    if (!StartMailingListMemberEnumeration(list)) {
        ReplyCallError(session, 530, "StartMailingListMemberEnumeration");
        return;
    }
    ReplyList data;
    ReplyToken& all = AddListToken(data);
    for (;;) {
        char address[522];
        DWORD length = sizeof address;
        if (!FindNextMailingListMember(list, address, &length))
            break;
        // The address is added below as a C string, not by its length, so it must end within the
        // buffer.
        address[sizeof address - 1] = '\0';
        AddQuotedToken(all.Items, address);
    }
    // The loop's last error tells the normal end from a failure, so it is carried over the close,
    // which may change it, and put back for ReplyCallError.
    DWORD error = GetLastError();
    CloseMailingListMemberEnumeration(list);
    SetLastError(error);
    // The members gathered so far go out even before an error line.
    if (error != ERROR_NO_MORE_ITEMS) {
        // ReplyWithData is meant for successes, so the tokens are moved into Reply directly, ahead
        // of the error line.
        for (ReplyToken& token : data)
            session->Reply.push_back(std::move(token));
        ReplyCallError(session, 530, "FindNextMailingListMember");
        return;
    }
    ReplyWithData(session, std::move(data), "230 Ok");
}

void CmdAddRosterMember(ManagementSession* session) {
    changeMember(session, AddMailingListMember, "AddMailingListMember");
}

void CmdRemoveRosterMember(ManagementSession* session) {
    changeMember(session, RemoveMailingListMember, "RemoveMailingListMember");
}

void CmdIsRosterMember(ManagementSession* session) {
    std::string address;
    if (!onlyText(session, &address)) {
        ReplyStatus(session, syntax());
        return;
    }
    ReplyList data;
    // FALSE has two meanings, told apart by the last error: ERROR_FILE_NOT_FOUND is a plain "No"
    // with a 230 status, anything else a failed lookup.
    if (IsMailingListMember(taggedRoster(session), address.c_str())) {
        AddAtomToken(data, "Yes");
    } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
        AddAtomToken(data, "No");
    } else {
        ReplyCallError(session, 530, "IsMailingListMember");
        return;
    }
    ReplyWithData(session, std::move(data), "230 Ok");
}

void CmdGetMemberProperty(ManagementSession* session) {
    // The tests run in this order so that Items[0] and Items[1] are touched only once two items
    // are known to exist. Items after the second are ignored, whereas CmdSetMemberProperty insists
    // on exactly four.
    if (session->Args.empty() || session->Args[0].Type != TokenType::List ||
        session->Args[0].Items.size() < 2 || !session->Args[0].Items[0].isText() ||
        !session->Args[0].Items[1].isText()) {
        ReplyStatus(session, syntax());
        return;
    }
    std::string address = session->Args[0].Items[0].text();
    std::string name = session->Args[0].Items[1].text();
    MailingListHandle* list = taggedRoster(session);
    std::string value;
    DWORD type = 0;
    bool read = ReadPropertyValue(
        [&](void* buffer, DWORD* size, DWORD* got) {
            // The type pointer comes before the name in this call, unlike in
            // GetMailingListProperty.
            return GetMailingListMemberProperty(list, address.c_str(), got, name.c_str(), buffer,
                                                size);
        },
        &value, &type);
    // A member's full name is always a text, empty when there is none.
    if (strcasecmp(name.c_str(), "fullname") == 0 && (!read || type != REG_SZ)) {
        // A failed read is turned into a success here, so the client gets an empty text and "230
        // Ok" where another property would answer 530. A fullname stored as a number is likewise
        // replaced by an empty text.
        read = true;
        type = REG_SZ;
        value.clear();
    }
    if (!read) {
        ReplyCallError(session, 530, "GetMailingListMemberProperty");
        return;
    }
    ReplyList data;
    ReplyToken& element = AddListToken(data);
    AddQuotedToken(element.Items, address);
    AddQuotedToken(element.Items, name);
    AddNumberToken(element.Items, type, false);
    // On a type that cannot be sent, the half-built data is dropped with the local list and the
    // status line goes out alone.
    if (!AddValueToken(element.Items, type, value, NumberStyle::Decimal)) {
        ReplyStatus(session, "530 " + Quote("Unknown data type"));
        return;
    }
    ReplyWithData(session, std::move(data), "230 Ok");
}

void CmdSetMemberProperty(ManagementSession* session) {
    // Only the address is checked for being text here; the name, type and value are left to
    // ParsePropertyTriple.
    if (session->Args.size() != 1 || session->Args[0].Type != TokenType::List ||
        session->Args[0].Items.size() != 4 || !session->Args[0].Items[0].isText()) {
        ReplyStatus(session, syntax());
        return;
    }
    // (address name type value): the last three shaped as a property triple.
    const Token& all = session->Args[0];
    // Given (address "fullname" 1 "Desk"), this builds ("fullname" 1 "Desk"), so member values
    // pass the same parser as list properties and are refused in the same words.
    Token triple{TokenType::List, {}, {all.Items[1], all.Items[2], all.Items[3]}};
    PropertyWrite write;
    ValueShape shape = ParsePropertyTriple(triple, true, false, &write);
    if (shape != ValueShape::Ok) {
        RefusePropertyValue(session, shape);
        return;
    }
    // Unlike MaySetRosterProperty, this takes neither list nor property: the answer is the same
    // for every member property the session tries to write.
    if (!MaySetMemberProperty(session)) {
        ReplyStatus(session, "532 " + Quote("Insufficient privilege"));
        return;
    }
    std::string address = all.Items[0].text();
    if (!SetMailingListMemberProperty(taggedRoster(session), address.c_str(), write.Type,
                                      write.Name.c_str(), write.Data.data(),
                                      static_cast<DWORD>(write.Data.size()))) {
        ReplyCallError(session, 530, "SetMailingListMemberProperty");
        return;
    }
    // A member's property may be held in memory just like an added member, so it is acknowledged
    // only after the same close and reopen.
    if (keepMemberChanges(session))
        ReplyStatus(session, "230 Ok");
}

} // namespace postwarden
