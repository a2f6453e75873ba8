// Auto-replies and forward addresses of mailboxes, run by local delivery.
#include "services/outbearer/local/autoreply.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/service.h"
#include "services/outbearer/text_file.h"
#include "services/outbearer/message_text.h"
#include "services/outbearer/crlf_writer.h"
#include "services/outbearer/queue/records.h"
#include "services/outbearer/local/local.h"
#include "services/outbearer/local/directives.h"
#include "services/outbearer/schedule_time.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "cofferhub.h"
#include "mailshelf.h"
#include "postkit_log.h"
#include "platform/fd_io.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

// Counts bytes of the finished reply subject, prefix included: "Autoreply: " takes 11, so at most
// 1012 bytes of the original subject survive.
constexpr size_t kSubjectLimit = 1023;

// The buffer starts empty, so null text gives an empty string; callers read that as "no address
// here" and go on to their next source.
std::string firstAddress(const char* text) {
    char address[RCP_ADDRESS_SIZE] = "";
    if (text != nullptr)
        ParseFirstAddress(text, address, sizeof address, nullptr, 0);
    return address;
}

// An absent header field gives the same empty result as a null text, which lets ProcessAutoReply
// try Reply-To, From and the return path in turn.
std::string firstAddress(const std::optional<std::string>& text) {
    return text ? firstAddress(text->c_str()) : std::string();
}

std::string trimRight(std::string text) {
    // strchr also finds the terminating zero of its set, so trailing NUL characters are dropped
    // along with blanks and line ends: "Hi \r\n" becomes "Hi".
    while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr)
        text.pop_back();
    return text;
}

// The NoReplyTo patterns; an empty value counts as none.
std::vector<std::string> mailboxPatterns(MailboxHandle* mailbox) {
    std::vector<char> buffer(1024);
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetMailboxProperty(mailbox, "NoReplyTo", buffer.data(), &size, nullptr)) {
        // Only a buffer that was too small is worth a second call, with the size the first one
        // reported. Any other failure, or a second one, leaves the mailbox without patterns.
        if (GetLastError() != ERROR_MORE_DATA || size == 0)
            return {};
        buffer.resize(size);
        if (!GetMailboxProperty(mailbox, "NoReplyTo", buffer.data(), &size, nullptr))
            return {};
    }
    std::vector<std::string> patterns;
    std::string item;
    // The value is a run of strings divided by NUL: "a\0b\0\0" gives "a" and "b", since an empty
    // piece is never stored. Both bounds matter, as size is set by the property call and the
    // buffer has a length of its own.
    for (DWORD i = 0; i < size && i < buffer.size(); ++i) {
        if (buffer[i] != '\0') {
            item += buffer[i];
        } else if (!item.empty()) {
            patterns.push_back(item);
            item.clear();
        }
    }
    // A last string without its closing NUL still counts.
    if (!item.empty())
        patterns.push_back(item);
    return patterns;
}

// A setting that is missing or cannot be read counts as off, so every option read through here has
// to be switched on explicitly.
bool mailboxFlag(MailboxHandle* mailbox, const char* name) {
    DWORD value = 0;
    return mailboxDword(mailbox, name, &value) && value != 0;
}

std::string ownAddress(ServerHandle* server, const QueuedRecipient* recipient, const char* domain) {
    const RecipientInfo& r = recipient->Recipient;
    std::string own = r.OriginalAddress[0] != '\0' ? r.OriginalAddress : r.Recipient;
    if (own.find('@') == std::string::npos) {
        char name[MV_DOMAIN_NAME_SIZE] = "";
        if (domain != nullptr && domain[0] != '\0')
            CopyStringBounded(name, domain, sizeof name);
        else
            GetDefaultDomainName(server, name, sizeof name);
        own += std::string("@") + name;
    }
    return own;
}

// Silent unless the "ErrorFile" logging flag can be read and is not 0; that same value is then
// handed on with the record.
void logAutoReplyFailure(ServerHandle* server, const QueuedMessage* message) {
    DWORD flag = 0;
    if (!GetLoggingFlag(server, "ErrorFile", &flag) || flag == 0)
        return;
    LogRecord* record = XLogOpenRecord(server, kServiceName);
    XLogAppendToRecord(LOG_TYPE_ERR, record, flag, kMsgAutoreplyFailed, 1,
                       message->Message.MessageId);
    XLogCloseRecord(record);
}

// Mail that no automatic answer may go to (RFC 3834): automatic messages,
// list mail, reports, and anything from or to a mailer daemon.
bool isAutomaticMail(const std::string& held, const HeaderFields& fields, const char* returnPath) {
    AutomaticMarks marks;
    // When the headers cannot be read the message is taken as automatic: a missing answer does
    // less harm than one that starts a loop.
    if (!ReadAutomaticMarks(held, &marks))
        return true;
    if (marks.AutoSubmitted || marks.BulkPrecedence || marks.ListField || marks.Report)
        return true;
    // The envelope and the Sender header are both tested, since either may name the daemon while
    // the other does not.
    return IsMailerDaemonAddress(returnPath) ||
           (fields.Sender && IsMailerDaemonAddress(fields.Sender->c_str()));
}

// ReplyPeriod in minutes; missing or 0: a day.
time_t replyPeriodSeconds(MailboxHandle* mailbox) {
    DWORD minutes = 0;
    if (!mailboxDword(mailbox, "ReplyPeriod", &minutes) || minutes == 0)
        minutes = kDefaultReplyPeriodMinutes;
    // Widened before multiplying, so a large minute count is not multiplied in DWORD arithmetic.
    // The default of 1440 minutes gives 86400 seconds.
    return static_cast<time_t>(minutes) * 60;
}

// Opens a file of the mailbox's held folder, which its user may own: never
// through a link and only a regular file (a pipe planted there would hold
// the delivery thread).
int openFolderFile(int folder, const std::string& name, int flags) {
    // The mode 0600 is meant for callers that pass O_CREAT; plain reads have no use for it.
    return ShelfOpenFileIn(folder, name.c_str(), flags, 0600);
}

// Holds REPLIED.TXT locked from the check to the append: messages to one
// mailbox are delivered side by side, and one sender must get one answer.
// The lock is waited for, so it is only taken on the service's own file: the
// mailbox's user may own the folder, and a file of his could be locked by
// him for ever. Any other file of the name is replaced by a fresh one.
class RepliedFileLock {
  public:
    // flock is advisory and belongs to this one open of the file, so WasRepliedTo,
    // AppendRepliedAddress and TakeReplySlot can open and close the same file by name while it is
    // held, without blocking on it or releasing it.
    RepliedFileLock(int folder, const std::string& name) : fd_(openOwn(folder, name)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~RepliedFileLock() {
        // Closing the descriptor also gives up the lock, so there is no separate unlock.
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice, and the first close would end the lock early.
    RepliedFileLock(const RepliedFileLock&) = delete;
    RepliedFileLock& operator=(const RepliedFileLock&) = delete;

  private:
    static int openOwn(int folder, const std::string& name) {
        int fd = openFolderFile(folder, name, O_RDONLY | O_CREAT);
        // A file just created by the open above passes this test as well, so the replacement below
        // is for a foreign file or a failed open.
        if (fd >= 0 && ShelfIsOwnFile(fd))
            return fd;
        if (fd >= 0)
            ::close(fd);
        ::unlinkat(folder, name.c_str(), 0);
        // O_EXCL makes the call fail if something took the name again after the unlink, so a file
        // planted in that gap is never the one locked.
        return ::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0600);
    }

    int fd_;
};

} // namespace

bool AnyAddressMatches(const char* list, const std::vector<std::string>& patterns) {
    if (list == nullptr || patterns.empty())
        return false;
    AddressRecord* addresses = ParseAddressList(list);
    bool found = false;
    for (AddressRecord* a = addresses; a != nullptr && !found; a = a->Next) {
        // An entry without a local part has no address to compare, so it is passed over.
        if (a->LocalPart == nullptr)
            continue;
        char address[RCP_ADDRESS_SIZE * 2] = "";
        // Patterns are held against the quoted form of the local part, followed by "@" and the
        // domain. An entry without a domain is matched by its local part alone.
        QuoteLocalPart(a->LocalPart, address, sizeof address);
        if (a->Domain != nullptr) {
            AppendStringBounded(address, "@", sizeof address);
            AppendStringBounded(address, a->Domain, sizeof address);
        }
        for (const std::string& pattern : patterns)
            if (MatchWildcard(address, pattern.c_str())) {
                found = true;
                // Leaves only the pattern loop; the outer loop then stops on found, so the list is
                // still freed below.
                break;
            }
    }
    FreeAddressList(addresses);
    return found;
}

bool IsAddressedToMailbox(ServerHandle* server, const char* list, const char* domain,
                          const char* mailboxName) {
    if (list == nullptr || list[0] == '\0' || mailboxName == nullptr || mailboxName[0] == '\0')
        return false;
    char name[MV_DOMAIN_NAME_SIZE] = "";
    if (domain != nullptr && domain[0] != '\0')
        CopyStringBounded(name, domain, sizeof name);
    else
        GetDefaultDomainName(server, name, sizeof name);
    std::string mine = std::string(mailboxName) + "@" + name;
    AddressRecord* addresses = ParseAddressList(list);
    bool found = false;
    for (AddressRecord* a = addresses; a != nullptr && !found; a = a->Next) {
        std::string address = a->LocalPart != nullptr ? a->LocalPart : "";
        if (a->Domain != nullptr)
            address += std::string("@") + a->Domain;
        found = strcasecmp(address.c_str(), mine.c_str()) == 0;
    }
    FreeAddressList(addresses);
    return found;
}

bool WasRepliedTo(int folder, const std::string& file, const std::string& address) {
    int fd = openFolderFile(folder, file, O_RDONLY);
    // A file that cannot be opened, such as one not yet created, means nobody was answered so far.
    if (fd < 0)
        return false;
    TextReader in(fd);
    std::string line;
    bool found = false;
    // Each line goes through the address parser before the comparison, so its line end does not
    // count; case is ignored.
    while (!found && in.readLine(line, 511))
        found = strcasecmp(firstAddress(line.c_str()).c_str(), address.c_str()) == 0;
    ::close(fd);
    return found;
}

bool AppendRepliedAddress(int folder, const std::string& file, const std::string& address) {
    int fd = openFolderFile(folder, file, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return false;
    bool ok;
    {
        // The inner scope ends the writer before its descriptor is closed, and the result of the
        // flush decides whether the entry counts as written.
        CrlfWriter out(fd);
        out.write(address);
        out.put('\n');
        ok = out.flush();
    }
    ::close(fd);
    return ok;
}

bool TakeReplySlot(int folder, const std::string& file, const std::string& address, time_t now,
                   time_t period, const std::function<void()>& answer) {
    int fd = openFolderFile(folder, file, O_RDWR | O_CREAT);
    if (fd < 0) {
        answer(); // an answer not remembered may come again, never none at all
        return true;
    }
    // Collects the entries still in force, word for word, as the content for a rewrite; lines
    // counts the dropped ones too, to tell when a rewrite may pay.
    std::string kept;
    bool answered = false;
    size_t lines = 0;
    {
        TextReader in(fd);
        std::string line;
        while (in.readLine(line, 1023)) {
            ++lines;
            if (line.back() != '\n')
                continue; // cut short: dropped
            char* end = nullptr;
            // Stops at the blank after the seconds. With a period of 86400, an entry 86399 seconds
            // old still holds back an answer and one of 86400 is forgotten.
            long long when = std::strtoll(line.c_str(), &end, 10);
            // Expired, or noted by a clock more than a period ahead (set
            // wrong, then put right): forgotten, never a long silence.
            if (end == line.c_str() || *end != ' ' || when < 0 || now - when >= period ||
                IsBeyondLargestStep(when, now, period))
                continue;
            std::string who(end + 1, line.size() - static_cast<size_t>(end + 1 - line.c_str()) - 1);
            if (strcasecmp(who.c_str(), address.c_str()) == 0)
                answered = true;
            kept += line;
        }
    }
    std::string entry = std::to_string(static_cast<long long>(now)) + " " + address + "\n";
    if (!answered) {
        // Noted once the answer is queued: the slot is never taken without it.
        answer();
        // Appended; written afresh only once mostly forgotten lines pile up.
        bool compact =
            lines >= 256 && kept.size() * 2 < static_cast<size_t>(::lseek(fd, 0, SEEK_END));
        // Needs 256 lines and live entries below half the file: of 10000 bytes, 4999 kept ones
        // lead to a rewrite and 5000 do not. The seek back to 0 matters because truncating leaves
        // the offset where it was, and the write would leave a gap of zeros before it.
        if (compact && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
            kept += entry;
            MvWriteAll(fd, kept.data(), kept.size());
        } else {
            ::lseek(fd, 0, SEEK_END);
            // Also reached when truncating failed. The file is not open for appending, so the seek
            // to the end is what keeps this entry from overwriting earlier ones.
            MvWriteAll(fd, entry.data(), entry.size());
        }
    }
    ::close(fd);
    return !answered;
}

// Trouble with the held file becomes a line of text in the body; the caller is not told, and the
// answer still goes out.
void CopyHeldMessageToFile(const QueuedMessage* message, CrlfWriter& out) {
    std::string held = BuildMessagePath(SpoolPaths.Holding, message->Message.MessageId, 0);
    int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.write("Original message not available.\n");
        return;
    }
    if (!CopyStoredMessage(fd, out))
        out.write("\nError reading message file\n");
    ::close(fd);
}

bool SendAutoReply(ServerHandle* server, const QueuedMessage* message, const std::string& reply,
                   const std::string& sender, const std::string& own, const char* subject,
                   const char* text, bool echo, int inbox, bool trusted) {
    // Nobody to answer. This and the subject test below return true because nothing went wrong,
    // and false would make the caller log a failure.
    if (message->Message.ReturnPath[0] == '\0')
        return true;
    // Compares the first 10 characters, case included, so a subject made by this function is not
    // answered again.
    if (subject != nullptr && std::strncmp(subject, "Autoreply:", 10) == 0)
        return true;
    std::string replySubject =
        std::string("Autoreply: ") + (subject != nullptr ? subject : "your message");
    if (replySubject.size() > kSubjectLimit)
        replySubject.resize(kSubjectLimit);
    // Trimmed after the cut, which may have left a blank at the end; an empty original subject
    // leaves "Autoreply:" alone.
    replySubject = trimRight(replySubject);
    HANDLE file = OpenTempFile("ARP");
    if (file == INVALID_HANDLE_VALUE)
        return false;
    int fd = BK_FD_FROM_HANDLE(file);
    bool written;
    {
        CrlfWriter out(fd);
        if (text != nullptr && text[0] != '\0') {
            // A trusted text may include files from any path and run %EXECUTE commands. Otherwise
            // includes are limited to plain files of the INBOX, and %EXECUTE stays in the body as
            // ordinary text.
            if (trusted)
                ExpandDirectives(text, reply.c_str(), nullptr, out);
            else
                ExpandDirectivesIn(text, reply.c_str(), inbox, out);
            out.put('\n');
        }
        if (echo) {
            out.write("\nYour message reads:\n\n");
            CopyHeldMessageToFile(message, out);
        }
        // A "." alone on its line ends the body. The line feed before it makes sure it opens a
        // line, and the expansion doubles dots at line starts, so text cannot end the body early.
        out.write("\n.\n");
        written = out.flush();
    }
    // A body that was not written completely is never queued; the function then returns false.
    BOOL queued =
        written && QueueTempFileMessage(fd, reply.c_str(), sender.c_str(), replySubject.c_str(), "",
                                        own.c_str(), kAutoRepliedHeader);
    ::close(fd);
    return queued != FALSE;
}

bool ProcessAutoReply(ServerHandle* server, const QueuedMessage* message,
                      const QueuedRecipient* recipient, int inbox, MailboxHandle* mailbox,
                      const char* domain, const char* mailboxName) {
    if (message->Message.ReturnPath[0] == '\0')
        return false;
    const std::string replied = "REPLIED.TXT";
    const std::string recent = kRecentRepliesFile;
    // Switching the feature off forgets who was answered, under both schemes: the next message
    // with a return path removes the files, and a later switch-on begins afresh.
    if (!mailboxFlag(mailbox, "EnableAutoReply")) {
        ::unlinkat(inbox, replied.c_str(), 0);
        ::unlinkat(inbox, recent.c_str(), 0);
        return false;
    }
    // Mail from a list's owner or request address, as the envelope says.
    if (IsListServerAddress(message->Message.ReturnPath))
        return false;
    std::string own = ownAddress(server, recipient, domain);
    std::string sender;
    // ReplyFrom replaces only the visible sender; own is still passed on separately when the
    // answer is queued.
    if (!mailboxString(mailbox, "ReplyFrom", sender) || sender.empty())
        sender = own;
    std::string held = BuildMessagePath(SpoolPaths.Holding, message->Message.MessageId, 0);
    HeaderFields fields;
    ReadMessageHeaderFields(held, &fields);
    if (fields.Sender && IsListServerAddress(fields.Sender->c_str()))
        return false;
    if (isAutomaticMail(held, fields, message->Message.ReturnPath))
        return false;
    std::vector<std::string> noReplyTo = mailboxPatterns(mailbox);
    if ((fields.To && AnyAddressMatches(fields.To->c_str(), noReplyTo)) ||
        (fields.Cc && AnyAddressMatches(fields.Cc->c_str(), noReplyTo)))
        return false;
    // Looks at To alone; a message without that field is not held back by this setting.
    if (mailboxFlag(mailbox, "ReplyOnlyIfToMe") && fields.To &&
        !IsAddressedToMailbox(server, fields.To->c_str(), domain, mailboxName))
        return false;
    std::string reply = firstAddress(fields.ReplyTo);
    if (reply.empty())
        reply = firstAddress(fields.From);
    if (reply.empty())
        reply = firstAddress(message->Message.ReturnPath);
    // The chosen address is tested once more because it may come from Reply-To or From, which the
    // earlier checks of the return path and Sender did not cover.
    if (reply.empty() || IsListServerAddress(reply.c_str()) ||
        IsMailerDaemonAddress(reply.c_str()) || AnyAddressMatches(reply.c_str(), noReplyTo))
        return false;
    // Once ever with ReplyOnce, else once per period: a peer that answers
    // every message (an old vacation program) cannot make this loop.
    // Each way the answer is queued before it is noted: a kill between the
    // two gives a second answer at worst, never none.
    auto answer = [&] {
        // Everything is captured by reference, which holds because both branches below run the
        // lambda before this function returns.
        std::string text;
        bool hasText = mailboxString(mailbox, "Message", text);
        std::string subject = fields.Subject ? trimRight(*fields.Subject) : std::string();
        if (!SendAutoReply(server, message, reply, sender, own,
                           fields.Subject ? subject.c_str() : nullptr,
                           hasText ? text.c_str() : nullptr, mailboxFlag(mailbox, "EchoMessage"),
                           inbox, mailboxFlag(mailbox, "Trusted")))
            logAutoReplyFailure(server, message);
    };
    bool once = mailboxFlag(mailbox, "ReplyOnce");
    // Locks the file of the scheme in use and keeps it until the function returns, so check,
    // answer and note are one step for deliveries running side by side.
    RepliedFileLock lock(inbox, once ? replied : recent);
    if (once) {
        if (WasRepliedTo(inbox, replied, reply))
            return false;
        answer();
        AppendRepliedAddress(inbox, replied, reply);
        return true;
    }
    // The clock is read after the wait for the lock, so the time spent waiting does not make now
    // older than the entries of those who went first.
    return TakeReplySlot(inbox, recent, reply, ::time(nullptr), replyPeriodSeconds(mailbox),
                         answer);
}

ForwardOutcome ApplyForwardTo(ServerHandle* server, const QueuedMessage* message,
                              const QueuedRecipient* recipient, MailboxHandle* mailbox,
                              const char* domain, std::string* held) {
    std::string forwardTo;
    if (!mailboxString(mailbox, "ForwardTo", forwardTo))
        return NothingToForward;
    forwardTo = trimRight(forwardTo);
    // A value of blanks and line ends alone counts as no forwarding, just like a missing one.
    if (forwardTo.empty())
        return NothingToForward;
    // Besides being the visible resender, this address is the loop mark: ForwardMessage refuses a
    // message whose "Resent-From:" already names it, so it has to come out the same when the
    // message returns.
    std::string own = ownAddress(server, recipient, domain);
    // The original return path stays the envelope sender, so failure notices for the forward go to
    // the first sender and not to this mailbox.
    return ForwardMessage(server, SpoolPaths.Holding, message->Message.MessageId, forwardTo.c_str(),
                          own.c_str(), nullptr, message->Message.ReturnPath, held) != FALSE
               ? Forwarded
               : ForwardFailed;
}

} // namespace outbearer
