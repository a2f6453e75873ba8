// List request commands: the commands mailed to a list's request address,
// carried out with confirmation and answered by a Journal message.
#include "services/outbearer/lists/lists.h"
#include "services/outbearer/message_text.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/queue/records.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "basekit.h"
#include "platform/disk_full.h"
#include "platform/ascii.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"
#include "services/outbearer/crlf_writer.h"

namespace outbearer {

namespace {

// Works through one request mail: finds its sender and reply address, runs the command in the
// subject or those in the body, and gathers the replies in a Journal mailed at the end. One
// Request object carries the state of the run, from the addresses and pending confirmations to the
// log and the retry flag. A join or leave command only mails a token to the address concerned.
// When the token comes back, confirm changes the membership or, on a moderated list, sends a
// second token to the moderators. The entry function returns 1 when the request is finished and 0
// when it is to be tried again; confirmations are saved before that choice is made.
constexpr size_t kMaxLine = 2047;
// Commands read from one request; the rest are ignored with a note.
constexpr int kMaxCommands = 10;

using mv::ctype::lowerCase;

// The set of blanks includes CR, so a body line that ended in CR LF loses its CR here as well.
std::string trim(std::string text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// A plain prefix test without regard to case: "Join" also matches a subject such as "joining the
// list". Callers that need a whole word put the blank into the prefix, as "CONFIRM " does.
bool beginsWith(const std::string& text, const char* word) {
    return strncasecmp(text.c_str(), word, std::strlen(word)) == 0;
}

// Lower-cases an address from the end of its local part on.
std::string lowerDomain(const std::string& address) {
    const char* start = address.c_str();
    size_t at = static_cast<size_t>(SkipLocalPart(start) - start);
    return address.substr(0, at) + lowerCase(address.substr(at));
}

// Lower-cased because callers compare the result with lower-case endings such as "-request" and
// "-owner".
std::string localPartOf(const std::string& address) {
    char local[RCP_ADDRESS_SIZE] = "";
    SplitAddress(address.c_str(), local, sizeof local, nullptr, 0);
    return lowerCase(local);
}

// The request being worked on: its streams and what the commands decided.
struct Request {
    explicit Request(ListContext* context)
        : Context(context), Confirmations(context), Answers(context) {}
    // Borrowed, not owned. Its List can be null and is set again by ReopenListContext, so the
    // functions below read it through the context at each use and keep no copy of the handle.
    ListContext* Context;
    PendingConfirmations Confirmations; // read once, written once per request
    RequestAnswers Answers;             // how often each address was mailed today
    std::string Requester, ReplyAddress, ReplyName;
    // askConfirmation compares this with the key of the address named in the command, to tell a
    // request for oneself from one made for somebody else.
    std::string RequesterKey; // the requester as answers count it
    std::string Source;       // the SMTP client it came from, "" when not known
    std::string RequestAddress, Postmaster, Password;
    std::string Journal;
    // Once false, write adds nothing more to the Journal and no Journal is mailed at the end; the
    // log still gets its lines.
    bool JournalOpen = true;
    std::string JournalTo; // REVIEW answers go to the moderator who asked
    // -1 means no log, either because the list does not ask for one or because it could not be
    // opened. Commands run the same way without it.
    int Log = -1;
    // When set, no further command is read, the token in hand is not spent, and the request ends
    // with 0 so that the whole message is run again.
    bool Retry = false;            // a member file held elsewhere: try again next pass
    int Commands = 0, Repeats = 0; // repeats: pending confirmations answered already
    bool HelpGiven = false, ReviewGiven = false;

    // One writer for both streams: every line ends in CR LF. A NUL byte of
    // the request would end the reply text there: it is shown as "?".
    void write(const std::string& text, bool toJournal = true, bool toLog = true) {
        // The order matters: line ends are made and NUL bytes replaced first, so both streams get
        // the same text. Only the Journal copy is then stuffed, as it becomes a message body; the
        // log gets the plain lines.
        std::string crlf;
        AppendCrlf(&crlf, text);
        std::replace(crlf.begin(), crlf.end(), '\0', '?');
        if (toJournal && JournalOpen)
            AppendStuffed(Journal, crlf);
        // Logging is best effort: a failed or short write does not stop the command being
        // answered.
        if (toLog && Log >= 0) {
            ssize_t ignored = ::write(Log, crlf.data(), crlf.size());
            (void)ignored;
        }
    }
    void reply(DWORD id, std::initializer_list<std::string> inserts) {
        write(FormatListText(id, inserts));
    }
    // The list password never reaches a reply or a log.
    std::string masked(std::string line) const {
        // An empty password must leave here. Searching for an empty string succeeds at each
        // position, so the loop below would insert stars without end.
        if (Password.empty())
            return line;
        // The search goes on behind the four stars just written. Starting at the same place again
        // would loop for ever with a password such as "*", which its own mask contains.
        for (size_t at = line.find(Password); at != std::string::npos;
             at = line.find(Password, at + 4))
            line.replace(at, Password.size(), "****");
        return line;
    }
};

std::string listDirectoryOf(const ListContext* c) {
    return BuildListDirectory(c->Server, SpoolPaths.Lists, c->Domain.c_str(), c->Name.c_str());
}

std::string bounceReturnPath(const ListContext* c, const std::string& postmaster) {
    // With BounceAction 1 the postmaster is used even when BouncesTo is set; with other values
    // BouncesTo is used unless it is empty.
    if (c->BounceAction != 1 && !c->BouncesTo.empty())
        return c->BouncesTo;
    return postmaster;
}

void sendListText(Request& r, const std::string& to, const std::string& subject,
                  const std::string& directives) {
    ListContext* c = r.Context;
    // An empty base is passed on as a null pointer, so a list with Trusted set hands over no
    // directory, and other lists hand over their own.
    std::string base = c->Trusted != 0 ? "" : listDirectoryOf(c);
    SendInterpretedMessageDirectives(c->Server, c->Domain.c_str(), to.c_str(),
                                     r.RequestAddress.c_str(),
                                     bounceReturnPath(c, r.Postmaster).c_str(), subject.c_str(),
                                     base.empty() ? nullptr : base.c_str(), directives.c_str());
}

void notifyModerators(Request& r, const std::string& address, const std::string& name,
                      bool joined) {
    ListContext* c = r.Context;
    if (c->Moderator.empty())
        return;
    std::string body = address;
    if (!name.empty())
        body += " (" + name + ")";
    body +=
        std::string(" has ") + (joined ? "joined" : "left") + " the " + c->Name + " mail list.\r\n";
    std::string stuffed;
    AppendStuffed(stuffed, body);
    // The result is not looked at: the membership change is already committed by now, and a notice
    // that could not be queued does not undo it.
    QueueListMail(c->Server, c->Moderator.c_str(), r.RequestAddress.c_str(),
                  joined ? "New member" : "Member has left", r.Postmaster.c_str(), stuffed);
}

// After the change: close the list so the plug-in writes it, then reopen.
bool commitChange(Request& r, DWORD failText, const std::string& address) {
    if (ReopenListContext(r.Context))
        return true;
    DWORD error = GetLastError();
    // No reply is written for a file held elsewhere: the command runs again on the next pass, and
    // that run gives the answer.
    if (error == ERROR_SHARING_VIOLATION) {
        r.Retry = true;
        return false;
    }
    r.reply(failText, {address, r.Context->Name, std::to_string(error)});
    return false;
}

// A join and a leave run alike; what differs is which texts they answer
// with, what the plug-in calls an address already in (or not there), and
// which list message and notice go out.
struct MemberChange {
    // Ids of reply texts, one set for each direction. Failed is also used by commitChange, so its
    // text must take the address, the list name and the error in that order, as 266 and 276 do.
    DWORD Done, MessageFollows, NotSupported, Already, Failed;
    DWORD AlreadyError;
    // Pointers to members, so that changeMember can read the welcome or the goodbye settings of
    // whichever context it is given with the same code, as in c->*m.Subject.
    std::string ListContext::*Subject;
    std::string ListContext::*Directives;
    DWORD ListContext::*Notify;
};
// The values are matched to the fields of MemberChange by position only. The first five are all
// numbers, so two of them swapped would still compile and send the wrong text.
const MemberChange kJoin{262,
                         263,
                         264,
                         265,
                         266,
                         ERROR_ALREADY_EXISTS,
                         &ListContext::WelcomeMessageSubject,
                         &ListContext::WelcomeMessageDirectives,
                         &ListContext::NotifyOnNewMember};
// For a leave the "already" case is reversed: ERROR_FILE_NOT_FOUND means the address was not on
// the list, and 275 says so.
const MemberChange kLeave{272,
                          273,
                          274,
                          275,
                          276,
                          ERROR_FILE_NOT_FOUND,
                          &ListContext::GoodbyeMessageSubject,
                          &ListContext::GoodbyeMessageDirectives,
                          &ListContext::NotifyOnMemberLeave};

// Makes the change, commits it by reopening the list, and only then sends replies, list text and
// moderator notice. Each failure returns before that point, so nobody is welcomed to a list whose
// change was not written.
void changeMember(Request& r, bool join, const std::string& address, const std::string& name) {
    const MemberChange& m = join ? kJoin : kLeave;
    ListContext* c = r.Context;
    if (c->List == nullptr)
        ReopenListContext(c);
    // A list that still cannot be opened counts as a passing condition: no reply is written and
    // the request is tried again.
    if (c->List == nullptr) {
        r.Retry = true;
        return;
    }
    BOOL changed = join ? AddMailingListMember(c->List, address.c_str())
                        : RemoveMailingListMember(c->List, address.c_str());
    if (!changed) {
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION)
            r.Retry = true;
        else if (error == ERROR_NOT_SUPPORTED)
            r.reply(m.NotSupported, {c->Name});
        else if (error == m.AlreadyError)
            r.reply(m.Already, {address, c->Name});
        else
            r.reply(m.Failed, {address, c->Name, std::to_string(error)});
        return;
    }
    // The name is stored before commitChange, so that it is written by the same close as the new
    // member. The size counts the terminating NUL. A failure here is ignored: the address joins
    // without its name.
    if (join && !name.empty())
        SetMailingListMemberProperty(c->List, address.c_str(), REG_SZ, "FullName", name.c_str(),
                                     static_cast<DWORD>(name.size() + 1));
    if (!commitChange(r, m.Failed, address))
        return;
    r.reply(m.Done, {address, c->Name});
    if (!(c->*m.Directives).empty()) {
        sendListText(r, address, c->*m.Subject, c->*m.Directives);
        // On a list that takes one command per message, the list text sent just above is the whole
        // answer. Closing the Journal also drops the "has been added" line already written to it.
        if (c->NoMultipleCommands != 0)
            r.JournalOpen = false;
        else
            r.reply(m.MessageFollows, {});
    }
    if (c->*m.Notify != 0)
        notifyModerators(r, address, join ? name : std::string(), join);
}

// A moderated join or leave goes to the moderators with the one token that
// approves it; nothing else they could send changes the membership.
void forwardToModerators(Request& r, bool join, const std::string& address,
                         const std::string& name) {
    // Used after the address itself has confirmed. It makes a second token, of an Approve kind,
    // which confirm acts on directly and does not forward again.
    ListContext* c = r.Context;
    ConfirmRequest approval;
    approval.Action = join ? ConfirmAction::ApproveJoin : ConfirmAction::ApproveLeave;
    approval.Address = address;
    approval.DisplayName = name;
    std::string token = r.Confirmations.MakeToken(approval);
    std::string text = "\nThe following request from " + r.Requester + " has been received\n" +
                       "by the Tellane Mailing List Server at " + c->Domain + ".\n\n";
    // STOP follows the token so that a moderator who sends this text back runs only the CONFIRM
    // line. The JOIN or LEAVE line below is there to be read and is never reached as a command.
    text += "CONFIRM " + token + "\nSTOP\n\n";
    if (join && !name.empty()) {
        // The name goes between double quotes, so it is escaped first. A null result gives an
        // empty name, and the buffer is released once its text has been copied.
        char* quoted = EscapeString(name.c_str(), EscapeQuoted);
        text += "JOIN " + c->Name + " \"" + std::string(quoted != nullptr ? quoted : "") + "\" <" +
                address + ">\n\n";
        GlobalFree(quoted);
    } else {
        text += std::string(join ? "JOIN " : "LEAVE ") + c->Name + " " + address + "\n\n";
    }
    std::string body;
    AppendStuffed(body, text);
    bool sent = !token.empty() &&
                QueueListMail(c->Server, c->Moderator.c_str(), r.RequestAddress.c_str(),
                              join ? "JOIN Request" : "LEAVE Request", r.Postmaster.c_str(), body);
    // A failure that left no error code is reported as ERROR_INVALID_PARAMETER, so the reply does
    // not speak of error 0.
    DWORD error = sent ? 0 : (GetLastError() != 0 ? GetLastError() : ERROR_INVALID_PARAMETER);
    if (join)
        r.reply(sent ? 258 : 259,
                sent ? std::initializer_list<std::string>{c->Name, address}
                     : std::initializer_list<std::string>{c->Name, std::to_string(error)});
    else
        r.reply(sent ? 270 : 271,
                sent ? std::initializer_list<std::string>{c->Name, address}
                     : std::initializer_list<std::string>{c->Name, std::to_string(error)});
}

// Whether the list holds address: false with the reply written (or a retry
// set) when the store cannot tell.
bool memberOf(Request& r, bool join, const std::string& address, bool* member) {
    ListContext* c = r.Context;
    if (c->List == nullptr)
        ReopenListContext(c);
    if (c->List == nullptr) {
        r.Retry = true;
        return false;
    }
    // A FALSE from the membership test can mean "not there" or "could not tell", and only the last
    // error separates them. Without this reset, a code left by an earlier call could pass for a
    // failure of the store.
    SetLastError(ERROR_SUCCESS);
    *member = IsMailingListMember(c->List, address.c_str()) != FALSE;
    if (*member)
        return true;
    DWORD error = GetLastError();
    switch (error) {
    // These codes count as a plain answer: the function returns true with *member false. Codes
    // outside this switch's cases are reported to the sender.
    case ERROR_SUCCESS:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_NOT_FOUND:
    case ERROR_INVALID_ADDRESS:
    case ERROR_NO_SUCH_USER:
        return true;
    case ERROR_SHARING_VIOLATION:
        r.Retry = true;
        return false;
    default:
        r.reply(join ? 266 : 276, {address, c->Name, std::to_string(error)});
        return false;
    }
}

// JOIN and LEAVE ask the address concerned to confirm; only its answer acts.
// An address is asked once a day however often the request comes. Only a
// member can be asked to leave and only a non-member to join: anything else
// is answered at once and takes no room among the pending confirmations.
void askConfirmation(Request& r, bool join, const std::string& addressIn, const std::string& name) {
    ListContext* c = r.Context;
    // Everything below, from the checks to the keys and the stored request, uses this one
    // normalised form, so that different spellings of a domain's case do not count as different
    // addresses.
    std::string address = NormaliseListAddress(c->Server, lowerDomain(addressIn), false);
    // Only a join is refused: a list's request address as a member would receive list mail as
    // commands. Comparing the lower-cased local part also catches "News-REQUEST".
    if (join && EndsWithSuffix(localPartOf(address).c_str(), "-request")) {
        r.reply(260, {"-request"});
        return;
    }
    if (!IsUsableAddress(address)) {
        if (join)
            r.reply(261, {address});
        else
            r.reply(279, {});
        return;
    }
    bool member = false;
    if (!memberOf(r, join, address, &member))
        return;
    if (join && member) {
        r.reply(265, {address, c->Name});
        return;
    }
    if (!join && !member) {
        r.reply(275, {address, c->Name});
        return;
    }
    std::string key = ListAnswerKey(c->Server, address);
    bool own = key == r.RequesterKey;
    ConfirmRequest request;
    request.Action = join ? ConfirmAction::Join : ConfirmAction::Leave;
    request.Address = address;
    request.DisplayName = name;
    // Left empty when the address asks for itself; otherwise it records who asked on its behalf.
    request.Requester = own ? std::string() : NormaliseListAddress(c->Server, r.Requester, false);
    request.Source = r.Source;
    // The address's own request stands until used or expired, whoever asks.
    if (!own && r.Confirmations.PendingOwn(request.Action, address)) {
        r.reply(298, {address});
        return;
    }
    // Asked again: told once per confirmation that it is pending, then not.
    bool answerDue = false;
    if (r.Confirmations.Repeated(request.Action, address, &answerDue)) {
        // Only a repeat whose pending state was already told adds to Repeats. When that is true of
        // each command in the request, no Journal is sent at the end.
        if (!answerDue)
            ++r.Repeats;
        r.reply(294, {address});
        return;
    }
    std::string counted = ListAnswerCountKey(c->Server, address);
    // Asked before a token is made, so that an address at its daily limit does not take up a
    // pending confirmation. This check counts nothing; Take below does.
    if (!r.Answers.Allows(counted)) {
        r.reply(297, {address, std::to_string(kMaxRequestAnswersPerDay)});
        return;
    }
    std::string token = r.Confirmations.MakeToken(request);
    // Fetched at once, because the calls between here and the failure reply may change the last
    // error.
    DWORD notMade = token.empty() ? GetLastError() : 0;
    std::string text = r.Requester + " has asked to " + (join ? "add " : "remove ") + address +
                       (join ? " to" : " from") + " the " + c->Name + " mailing list.\n\n" +
                       "To confirm, reply to this message, or send a message to " +
                       r.RequestAddress + "\nwith this line:\n\nCONFIRM " + token +
                       "\n\nIf you did not ask for this, ignore this message: nothing changes.\n";
    std::string body;
    AppendStuffed(body, text);
    // With the token in the subject, a simple reply is enough: "Re: CONFIRM ..." is recognised
    // after its "Re:" has been stripped.
    std::string subject = "CONFIRM " + token;
    // Take can still refuse after Allows agreed, because the lock on the counts is not held
    // between the two calls and another request may have used the last place. The token just made
    // is then withdrawn.
    if (!token.empty() && !r.Answers.Take(counted)) {
        r.Confirmations.Use(request);
        r.reply(297, {address, std::to_string(kMaxRequestAnswersPerDay)});
        return;
    }
    if (token.empty() || !QueueListMail(c->Server, address.c_str(), r.RequestAddress.c_str(),
                                        subject.c_str(), r.Postmaster.c_str(), body)) {
        DWORD error = token.empty() ? notMade : GetLastError();
        if (error == 0)
            error = ERROR_INVALID_PARAMETER;
        if (!token.empty()) // not sent: a later request may ask again
            r.Confirmations.Use(request);
        r.reply(join ? 266 : 276, {address, c->Name, std::to_string(error)});
        return;
    }
    r.reply(292, {address});
}

// Runs the action stored with the token, with the address and name recorded when it was made;
// nothing in the confirming message can alter them. An unknown or expired token gets text 293.
void confirm(Request& r, const std::string& token) {
    ListContext* c = r.Context;
    ConfirmRequest request;
    if (!r.Confirmations.Check(token, &request)) {
        r.reply(293, {});
        return;
    }
    switch (request.Action) {
    case ConfirmAction::Join:
        // The address has agreed, but a moderated list needs a second consent, so the request
        // moves on to the moderators and no member is changed yet. The two Approve cases below are
        // that second consent.
        if (c->ModeratorControlJoin != 0)
            forwardToModerators(r, true, request.Address, request.DisplayName);
        else
            changeMember(r, true, request.Address, request.DisplayName);
        break;
    case ConfirmAction::Leave:
        if (c->ModeratorControlLeave != 0)
            forwardToModerators(r, false, request.Address, "");
        else
            changeMember(r, false, request.Address, "");
        break;
    case ConfirmAction::ApproveJoin:
        changeMember(r, true, request.Address, request.DisplayName);
        break;
    case ConfirmAction::ApproveLeave:
        changeMember(r, false, request.Address, "");
        break;
    }
    // Spent once acted on: sent again, it changes nothing.
    if (!r.Retry)
        r.Confirmations.Use(request);
}

void reviewMembers(Request& r) {
    ListContext* c = r.Context;
    if (c->List == nullptr || !StartMailingListMemberEnumeration(c->List)) {
        DWORD error = c->List == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
        std::string text;
        // Only codes with one of these bits set are looked up with the list manager; for others
        // the text stays empty and the reply shows the number alone.
        if ((error & 0x01200000u) != 0) {
            char buffer[512] = "";
            DWORD length = sizeof buffer;
            if (GetMailingListManagerErrorString(buffer, &length))
                text = buffer;
        }
        r.reply(291, {std::to_string(error), text});
        return;
    }
    unsigned count = 0;
    std::vector<char> buffer(1024);
    for (;;) {
        DWORD length = static_cast<DWORD>(buffer.size());
        if (!FindNextMailingListMember(c->List, buffer.data(), &length)) {
            // Growing is tried only when the reported length exceeds the buffer. Without that
            // test, an ERROR_MORE_DATA that asks for no more room would repeat for ever. Any other
            // failure, the normal end included, leaves the loop.
            if (GetLastError() == ERROR_MORE_DATA && length > buffer.size()) {
                buffer.resize(length);
                continue;
            }
            break;
        }
        std::string member = buffer.data();
        if (member.empty())
            continue;
        char name[128] = "";
        DWORD size = sizeof name;
        DWORD type = 0;
        std::string line = member;
        if (GetMailingListMemberProperty(c->List, member.c_str(), &type, "FullName", name, &size) &&
            name[0] != '\0') {
            std::string quoted;
            // A quote or backslash in the name gets a backslash before it, so Ann "Al" Lee is
            // shown as "Ann \"Al\" Lee" followed by the address in angle brackets.
            for (const char* p = name; *p != '\0'; ++p) {
                if (*p == '"' || *p == '\\')
                    quoted += '\\';
                quoted += *p;
            }
            line = "\"" + quoted + "\" <" + member + ">";
        }
        // Members go to the Journal only; the log gets just the closing count from reply 288.
        r.write(line + "\n", true, false);
        ++count;
    }
    CloseMailingListMemberEnumeration(c->List);
    r.reply(288, {c->Name, std::to_string(count)});
}

// JOIN/LEAVE arguments: [listname [address]]; false when answered already.
bool parseTarget(Request& r, bool join, const std::string& args, std::string* address,
                 std::string* name) {
    ListContext* c = r.Context;
    *address = r.ReplyAddress;
    *name = r.ReplyName;
    // Without arguments the command concerns the reply address and its name, both set above as
    // defaults.
    if (args.empty())
        return true;
    size_t end = args.find_first_of(" \t");
    std::string listName = args.substr(0, end);
    std::string text = end == std::string::npos ? "" : trim(args.substr(end));
    if (!text.empty()) {
        // Naming another address is an extended command. A list that does not allow it refuses
        // here, before the address is even parsed.
        if (c->EnableExtendedCommands == 0) {
            r.reply(join ? 268 : 278, {text});
            return false;
        }
        *address = FirstAddress(text, name);
        if (address->empty()) {
            r.reply(join ? 269 : 279, {});
            return false;
        }
    }
    const char* start = listName.c_str();
    std::string given(start, static_cast<size_t>(SkipLocalPart(start) - start));
    char unquoted[512] = "";
    UnquoteString(given.c_str(), unquoted, sizeof unquoted);
    if (strcasecmp(unquoted, c->Name.c_str()) != 0) {
        r.reply(join ? 267 : 277, {r.RequestAddress, listName});
        return false;
    }
    return true;
}

// Returns false only for STOP, which ends the reading of the body. A command that is refused or
// unknown still returns true, so the lines after it are read.
bool processCommand(Request& r, const std::string& lineIn) {
    ListContext* c = r.Context;
    std::string line = trim(lineIn);
    size_t end = line.find_first_of(" \t");
    std::string word = line.substr(0, end);
    std::string args = end == std::string::npos ? "" : trim(line.substr(end));
    std::string upper = word;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (upper == "HELP" && r.HelpGiven) {
        r.reply(295, {});
    } else if (upper == "HELP") {
        r.HelpGiven = true;
        // Take runs only when the list has a help message of its own, since that goes out as a
        // separate mail. The built-in help travels in the Journal and takes no place in the daily
        // count here.
        if (!c->HelpMessageDirectives.empty() &&
            !r.Answers.Take(ListAnswerCountKey(c->Server, r.ReplyAddress))) {
            r.reply(297, {r.ReplyAddress, std::to_string(kMaxRequestAnswersPerDay)});
        } else if (!c->HelpMessageDirectives.empty()) {
            sendListText(r, r.ReplyAddress, c->HelpMessageSubject, c->HelpMessageDirectives);
            r.reply(283, {});
        } else {
            // The long text goes to the Journal alone; the log gets the one-line note 285 in its
            // place.
            r.write(FormatListText(284, {r.Postmaster}), true, false);
            r.write(FormatListText(285, {}), false, true);
        }
    } else if (upper == "SUBSCRIBE" || upper == "JOIN" || upper == "UNSUBSCRIBE" ||
               upper == "LEAVE") {
        bool join = upper == "SUBSCRIBE" || upper == "JOIN";
        std::string address, name;
        if (parseTarget(r, join, args, &address, &name))
            askConfirmation(r, join, address, name);
    } else if (upper == "CONFIRM") {
        confirm(r, args.substr(0, args.find_first_of(" \t")));
    } else if (upper == "REVIEW" && r.ReviewGiven) {
        r.reply(295, {});
    } else if (upper == "REVIEW") {
        // Anyone who is not a moderator gets the same "not recognised" answer as for an unknown
        // word, as does everyone on a list with REVIEW turned off.
        if (c->EnableReview != 0 && IsModerator(c->Moderator, r.Requester.c_str())) {
            r.ReviewGiven = true;
            r.JournalTo = r.Requester; // never Reply-To: that is the asker's word
            reviewMembers(r);
        } else {
            r.reply(287, {r.masked(word)});
        }
    } else if (upper == "STOP") {
        r.reply(286, {});
        return false;
    } else {
        r.reply(287, {r.masked(word)});
    }
    return true;
}

// Automatic mail (bounces aside, which never get here) is not answered.
std::string automaticReason(ServerHandle* server, const std::vector<HeaderField>& fields,
                            const std::string& requester) {
    // The text returned is the reason written to the log; an empty string means the request may be
    // answered. The headers are tried first, and the lookup among this server's lists comes last.
    if (const std::string* v = FindHeaderField(fields, "Auto-Submitted"))
        if (IsAutoSubmittedValue(*v))
            return "Auto-Submitted: " + *v;
    if (const std::string* v = FindHeaderField(fields, "Precedence"))
        if (IsBulkPrecedenceValue(*v))
            return "Precedence: " + *v;
    std::string local = localPartOf(requester);
    bool automatic = IsListServerAddress(requester.c_str()) ||
                     IsMailerDaemonAddress(requester.c_str()) ||
                     EndsWithSuffix(local.c_str(), "-owner");
    if (!automatic) {
        // One of this server's own lists.
        char domain[MV_DOMAIN_NAME_SIZE] = "";
        SplitAddress(requester.c_str(), nullptr, 0, domain, sizeof domain);
        // Only whether the list opens matters, so the handle is closed again at once.
        if (MailingListHandle* list = OpenMailingList(server, local.c_str(), domain)) {
            CloseMailingList(list);
            automatic = true;
        }
    }
    return automatic ? "the sender " + requester + " is automatic" : "";
}

std::string stripReplies(std::string subject) {
    // Each round removes one "Re:" and the blanks around it: "Re: RE: CONFIRM abc" gives "CONFIRM
    // abc". The text gets shorter each time, so the loop ends.
    for (;;) {
        subject = trim(subject);
        if (!beginsWith(subject, "Re:"))
            return subject;
        subject = subject.substr(3);
    }
}

std::string localTime() {
    char text[128] = "";
    time_t now = ::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return "";
    // The C locale, whatever the process's: the log is read by tools.
    locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c != nullptr) {
        strftime_l(text, sizeof text, "%X %a %d %B %Y", &local, c);
        freelocale(c);
    }
    return text;
}

} // namespace

DWORD ProcessListRequestMessage(ServerHandle* server, const std::string& path,
                                ListContext* context) {
    std::vector<HeaderField> fields;
    std::string received;
    // Nothing has been done yet, so returning 0 simply leaves the request for another try.
    if (!ReadMessageHeader(path, &fields, &received))
        return 0;
    Request r(context);
    r.Source = ReceivingClient(received);
    std::string requesterName;
    if (const std::string* v = FindHeaderField(fields, "Sender"))
        r.Requester = FirstAddress(*v, &requesterName);
    // From is read only when Sender is absent or yields no address. The name found goes along with
    // the address and serves later if Reply-To brings none.
    if (r.Requester.empty())
        if (const std::string* v = FindHeaderField(fields, "From", false))
            r.Requester = FirstAddress(*v, &requesterName);
    if (r.Requester.empty() || !IsUsableAddress(r.Requester)) {
        LogError(server, "ErrorGeneral", 0,
                 {"The request %1 has no sender that can be answered; it is not read.\r\n", path});
        return 1;
    }
    if (const std::string* v = FindHeaderField(fields, "Reply-To"))
        r.ReplyAddress = FirstAddress(*v, &r.ReplyName);
    // An address no mail can reach gets no reply: the requester gets it.
    if (!r.ReplyAddress.empty() && !IsUsableAddress(r.ReplyAddress))
        r.ReplyAddress.clear(), r.ReplyName.clear();
    if (r.ReplyAddress.empty())
        r.ReplyAddress = r.Requester;
    if (r.ReplyName.empty())
        r.ReplyName = requesterName;
    r.RequesterKey = ListAnswerKey(server, r.Requester);
    std::string subject;
    if (const std::string* v = FindHeaderField(fields, "Subject"))
        subject = trim(v->substr(0, 1023));
    r.RequestAddress = MakeRequestAddress(context);
    // Answering its own request address would make the list read its own Journal as commands. Here
    // and in the next check, a dead letter that cannot be written gives 0, so the message is not
    // counted as done.
    if (strcasecmp(r.ReplyAddress.c_str(), r.RequestAddress.c_str()) == 0)
        return WriteDeadLetter(path,
                               "Mail loop detected when processing message to -request address",
                               server, nullptr)
                   ? 1
                   : 0;
    // Two request addresses could go on answering each other's Journals, so a reply address with
    // this ending is never answered, whichever list it belongs to.
    if (EndsWithSuffix(localPartOf(r.ReplyAddress).c_str(), "-request"))
        return WriteDeadLetter(path, "Mail-Request Loop prevented between two lists", server,
                               nullptr)
                   ? 1
                   : 0;
    std::string directory = path.substr(0, path.rfind('/'));
    if (context->LogRequestCommands != 0)
        r.Log = ::open((directory + "/cmdlog.txt").c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Closes the log on each return below. It refers to r.Log and is declared after r, so it is
    // destroyed first, while the descriptor's field still exists.
    struct LogCloser {
        int& Fd;
        ~LogCloser() {
            if (Fd >= 0)
                ::close(Fd);
        }
    } closer{r.Log};
    // Written before the check for automatic mail, so that a request left unanswered also shows in
    // the log with its sender and time.
    r.write(FormatListText(256, {r.Requester, localTime(), r.RequestAddress}), false, true);
    std::string automatic = automaticReason(server, fields, r.Requester);
    if (!automatic.empty()) {
        r.write("Not answered: " + automatic + "\n", false, true);
        return 1;
    }
    char postmaster[RCP_ADDRESS_SIZE] = "";
    GetDomainPostmaster(server, context->Domain.c_str(), postmaster, sizeof postmaster);
    r.Postmaster = postmaster;
    // Must be set before the first masked call below, because masked leaves the line as it is
    // while the password is empty.
    r.Password = GetListString(context->List, "Password");
    r.write(FormatListText(257, {"Tellane", "Mervane", context->Domain}), true, false);

    std::string command = stripReplies(subject);
    bool subjectCommand = true;
    // CONFIRM is looked for behind any "Re:", the other subject commands in the subject as it
    // came. A reply titled "Re: Join" is therefore no subject command, and its body is read.
    if (beginsWith(command, "CONFIRM ")) {
        ++r.Commands;
        r.write("> " + r.masked(subject) + "\n");
        confirm(r, trim(command.substr(8)));
    } else if (beginsWith(subject, "Join") || beginsWith(subject, "Subscribe") ||
               beginsWith(subject, "Leave") || beginsWith(subject, "Unsubscribe") ||
               beginsWith(subject, "Remove")) {
        bool join = beginsWith(subject, "Join") || beginsWith(subject, "Subscribe");
        ++r.Commands;
        r.write("> " + r.masked(subject) + "\n");
        // A subject command concerns the reply address only; whatever follows the word in the
        // subject is not parsed as a list name or address.
        askConfirmation(r, join, r.ReplyAddress, r.ReplyName);
    } else {
        subjectCommand = false;
    }
    if (subjectCommand) {
        r.write("\n", true, false);
    } else {
        // The body: the message file's lines after the header, dot-stuffed.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string data;
        bool readError = fd < 0;
        char buffer[65536];
        while (fd >= 0) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                readError = true;
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
        }
        if (fd >= 0)
            ::close(fd);
        // No command has run at this point, so the whole message can be read again later without
        // repeating anything.
        if (readError) {
            r.write("File I/O error encountered\n", false, true);
            return 0;
        }
        size_t at = data.find("\n\r\n");
        size_t lf = data.find("\n\n");
        // The body starts after the first empty line, whichever line end comes first. In "A:
        // b\r\n\r\nHELP" the match is at 5, so at becomes 8, where HELP begins. With no empty line
        // the body is empty.
        at = at != std::string::npos && (lf == std::string::npos || at < lf) ? at + 3
             : lf != std::string::npos                                       ? lf + 2
                                                                             : data.size();
        while (at < data.size()) {
            size_t end = data.find('\n', at);
            std::string line =
                data.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? data.size() : end + 1;
            // The rest of an overlong line is dropped. It is not carried over as a further line,
            // so it cannot be taken for a command of its own.
            if (line.size() > kMaxLine)
                line.resize(kMaxLine);
            line = trim(line);
            // Skips blank lines, the lone dot that ends a message and any other line beginning
            // with a dot; none of them counts towards the limit.
            if (line.empty() || line[0] == '.')
                continue;
            // Checked before the count goes up: ten commands run, and the eleventh line that is
            // not skipped brings the note and ends the reading.
            if (r.Commands == kMaxCommands) {
                r.reply(296, {std::to_string(kMaxCommands)});
                break;
            }
            ++r.Commands;
            r.write("> " + r.masked(line) + "\n");
            bool more = processCommand(r, line);
            if (r.Retry)
                break;
            r.write("\n", true, false);
            if (!more || context->NoMultipleCommands != 0)
                break;
        }
    }
    // The confirmations made, used and answered, written once for the whole
    // request (a retried one then repeats no confirmation it mailed). A disk
    // with no room waits; any other failure is logged and the request done.
    if (!r.Confirmations.Save()) {
        DWORD error = GetLastError();
        // Returning 0 here comes before the Journal is queued, so the sender is not told of
        // confirmations that are not yet stored.
        if (IsDiskFullError(error))
            return 0;
        LogError(server, "ErrorGeneral", 0,
                 {"The pending confirmations of the mail list %1 cannot be written: error %2.\r\n",
                  context->Name, std::to_string(error)});
    }
    // The Journal gathered so far is dropped; the next pass starts with a new one. This must stay
    // behind Save, which keeps the confirmations this pass has already mailed.
    if (r.Retry)
        return 0;
    // Nothing new to tell: every confirmation asked for was sent, and its
    // being pending told, already.
    if (r.Commands > 0 && r.Repeats == r.Commands) {
        r.write("Not answered: every confirmation asked for was sent already\n", false, true);
        return 1;
    }
    if (r.JournalOpen) {
        std::string to = r.JournalTo.empty() ? r.ReplyAddress : r.JournalTo;
        // The Journal counts towards the same daily limit as the confirmation mails, under the key
        // of the address that receives it. At the limit the request still ends as done, with only
        // a log line.
        if (!r.Answers.Take(ListAnswerCountKey(server, to))) {
            r.write("Not answered: " + to + " has been sent the " +
                        std::to_string(kMaxRequestAnswersPerDay) + " messages it gets in a day\n",
                    false, true);
            return 1;
        }
        QueueListMail(server, to.c_str(), r.RequestAddress.c_str(), "Journal", r.Postmaster.c_str(),
                      r.Journal);
    }
    return 1;
}

} // namespace outbearer
