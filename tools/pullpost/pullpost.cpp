// Pullpost: fetches one remote POP3 mailbox and hands each message to the
// local SMTP receiver for the recipients this server serves.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "helmhub.h"
#include "platform/ascii.h"
#include "platform/error_text.h"
#include "platform/fd_io.h"
#include "postkit_log.h"
#include "postkit_masks.h"
#include "postkit_requests.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "tools/pullpost/delivered_record.h"
#include "tools/pullpost/pop3_link.h"
#include "tools/pullpost/messages.h"
#include "program_help.h"

namespace {

using pullpost::DeliveredRecord;
using pullpost::LogSettings;
using pullpost::Pop3Link;

// The exit status of a run that could not fetch every message (1 is kept
// for a run that could not start).
constexpr int kNotFetched = 2;
// The exit status of a run that found another one working on the mailbox.
constexpr int kBusy = 3;
constexpr size_t kAddressSize = 522;       // a recipient: 521 characters and the NUL
constexpr off_t kNoticeBodyBytes = 4096;   // of a message's body attached to its notice
constexpr size_t kWriteChunk = 256 * 1024; // bytes gathered before a write
// Of one header line, and of the recipient and Return-Path texts, what is
// read for the message's delivery: a longer line is stored whole all the same.
constexpr size_t kHeaderTextLimit = 1024 * 1024;
// Of the messages STAT counts, how many one run asks for (RETR): the rest
// wait for the next run, so a count no server holds (a lying STAT) cannot
// keep a run asking for ever. Messages known from the record by their UIDL
// are not asked for and do not count; a run looks at most at kMaxListed.
constexpr unsigned kMaxMessagesPerRun = 10000;
constexpr unsigned kMaxListed = 100000;
// The largest message taken when neither Pullpost's nor the receiver's
// setting names one, and the longest run when none is set.
constexpr unsigned long long kDefaultMaxMessageSize = 100ull * 1024 * 1024;
constexpr DWORD kDefaultMaxRunSeconds = 3600;
// Left for QUIT once the run's time is up, so the deletions made count.
constexpr auto kQuitGrace = std::chrono::seconds(30);
// Room in the record made sure of before a message is fetched: its key and
// the addresses of most messages; one with more makes sure of them too.
constexpr size_t kRecordRoom = 4096;

// "error N: words", as the other tools word a failure.
std::string errorWords(DWORD code) {
    std::string text = "error " + std::to_string(code);
    if (const char* words = MvErrorText(code); words != nullptr)
        text += std::string(": ") + words;
    return text;
}

// What path is when it is there but no regular file (the record or the
// lock, refused then, never waited on): ": it is a FIFO, ...", else "".
std::string notRegular(const std::string& path) {
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return "";
    const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                                              : "a special file";
    return std::string(": it is ") + kind + ", no regular file";
}

const char kNoRecipients[] =
    "The PULLPOST program could not determine any valid recipients for this message.";
const char kRefusedHeading[] = "The following recipients could not be delivered to:\r\n";
const char kIoError[] = "I/O error when sending message to SMTP receiver.\r\n";

struct Options {
    unsigned debug = 0;
    std::string host, user, password, fixedRecipient, errorAddress;
    bool haveHost = false, haveUser = false, havePassword = false, retain = false;
};

void usage(const char* program) {
    std::fprintf(stderr,
                 "Usage: %s\n       -h hostname\n       -u username\n       -p password\n"
                 "       -f recipientaddress\n       -e erroraddress\n       -r\n       -v\n",
                 program);
}

std::string version() {
    char text[32] = {};
    GetProductVersionString(nullptr, text, sizeof text);
    return text;
}

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        char* a = argv[i];
        if (a[0] != '-')
            continue; // arguments after the options are ignored
        char letter = static_cast<char>(a[1] | 0x20);
        if (letter == 'r') {
            o.retain = true;
            continue;
        }
        if (letter == 'v') {
            std::fprintf(stderr, "Version %s\n", version().c_str());
            continue;
        }
        if (std::strchr("defhpu", letter) == nullptr || letter == 0)
            return false;
        if (i + 1 >= argc)
            return false;
        char* value = argv[++i];
        switch (letter) {
        case 'd':
            o.debug = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
            break;
        case 'e':
            o.errorAddress = value;
            break;
        case 'f':
            o.fixedRecipient = value;
            break;
        case 'h':
            o.host = value;
            o.haveHost = true;
            break;
        case 'u':
            o.user = value;
            o.haveUser = true;
            break;
        case 'p':
            o.havePassword = true;
            if (std::strcmp(value, "-") == 0) {
                o.password = MvReadLine(0); // "-p -"
            } else {
                o.password = value;
                // Wiped at once: the argument area is readable by every local user.
                std::memset(value, 0, std::strlen(value));
            }
            break;
        }
    }
    return o.haveHost && o.haveUser && o.havePassword;
}

// Whether text can go into one POP3 command line: a CR, LF or NUL would end
// it early and make the rest a command of its own.
bool oneCommandLine(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

DWORD loggingNumber(ServerHandle* server, const char* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (!GetMailServerLoggingProperty(server, name, &value, &size, &type))
        return 0;
    return value;
}

// A number property; 0 when unset or not a number.
DWORD numberProperty(ServerHandle* server, const char* section, const char* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (!GetMailServerProperty(server, section, name, &value, &size, &type))
        return 0;
    return value;
}

std::string stringProperty(ServerHandle* server, const char* section, const char* name,
                           bool logging = false) {
    std::vector<char> buffer(1024);
    for (int tries = 0; tries < 8; ++tries) {
        DWORD size = static_cast<DWORD>(buffer.size()), type = 0;
        BOOL ok = logging
                      ? GetMailServerLoggingProperty(server, name, buffer.data(), &size, &type)
                      : GetMailServerProperty(server, section, name, buffer.data(), &size, &type);
        if (ok)
            return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
        if (GetLastError() != ERROR_MORE_DATA || size <= buffer.size())
            return "";
        buffer.assign(size, '\0');
    }
    return "";
}

// Text after a header field's name and colon, without leading blanks and CR LF.
std::string fieldText(const std::string& line, size_t from) {
    size_t start = line.find_first_not_of(" \t", from);
    if (start == std::string::npos)
        return "";
    size_t end = line.find_last_not_of("\r\n");
    return end == std::string::npos || end < start ? "" : line.substr(start, end + 1 - start);
}

void appendWith(std::string& list, const std::string& text, const char* separator) {
    if (text.empty() || list.size() + text.size() > kHeaderTextLimit)
        return;
    if (!list.empty())
        list += separator;
    list += text;
}

// The address after " for <" on a Received line, or "".
std::string receivedFor(const std::string& line) {
    size_t at = line.find(" for <");
    if (at == std::string::npos)
        return "";
    size_t close = line.find('>', at + 6);
    return close == std::string::npos ? "" : line.substr(at + 6, close - at - 6);
}

// What a message's header says for its delivery.
struct HeaderFacts {
    std::string recipients, returnPath;
    bool automatic = false; // Auto-Submitted other than "no", or a list's or bulk mail
    bool sawReturnPath = false;

    enum class Field { None, ReturnPath, Recipients, FirstReceived };
    Field continuing = Field::None;
    bool sawReceived = false;

    void line(const std::string& l, bool fixed) {
        if (l[0] == ' ' || l[0] == '\t') {
            if (continuing == Field::ReturnPath)
                appendWith(returnPath, fieldText(l, 0), " ");
            else if (continuing == Field::Recipients)
                appendWith(recipients, fieldText(l, 0), " ");
            else if (continuing == Field::FirstReceived)
                appendWith(recipients, receivedFor(l), ",");
            return;
        }
        continuing = Field::None;
        using mv::ascii::startsWithNoCase;
        if (startsWithNoCase(l, "Received:")) {
            if (!sawReceived) {
                sawReceived = true;
                continuing = Field::FirstReceived;
                appendWith(recipients, receivedFor(l), ",");
            }
        } else if (startsWithNoCase(l, "Return-Path:")) {
            sawReturnPath = true;
            continuing = Field::ReturnPath;
            appendWith(returnPath, fieldText(l, 12), ",");
        } else if (startsWithNoCase(l, "Auto-Submitted:")) {
            std::string v = mv::ascii::lowerCase(fieldText(l, 15));
            automatic = automatic || !(v == "no" || mv::ascii::startsWithNoCase(v, "no ") ||
                                       mv::ascii::startsWithNoCase(v, "no;"));
        } else if (startsWithNoCase(l, "List-")) {
            automatic = true;
        } else if (startsWithNoCase(l, "Precedence:")) {
            std::string v = mv::ascii::lowerCase(fieldText(l, 11));
            automatic = automatic || v == "bulk" || v == "list" || v == "junk";
        } else if (!fixed) {
            for (const char* name : {"To:", "Apparently-To:", "Cc:", "Bcc:"}) {
                if (startsWithNoCase(l, name)) {
                    continuing = Field::Recipients;
                    appendWith(recipients, fieldText(l, std::strlen(name)), ",");
                    break;
                }
            }
        }
    }
};

class Run {
  public:
    Run(ServerHandle* server, const Options& o) : server_(server), o_(o) {}
    ~Run() { FreeAliasMapping(aliases_); }

    bool start();
    // Opens the connection to the local receiver; false, with the reason on
    // stderr, when it cannot be opened.
    bool openSmtp();
    // Fetches the mailbox: false when any message could not be fetched,
    // each reason on stderr.
    bool fetch();

    LogRecord* record = nullptr;
    LogSettings log;
    SmtpClientConnection* smtp = nullptr;
    std::string hostName, errorAddress, tempDir;
    std::string mailbox; // the server's key and the user: the lock's and the record's name
    DWORD smtpPort = 25;
    unsigned long long maxMessageSize = kDefaultMaxMessageSize;
    DWORD maxRunSeconds = kDefaultMaxRunSeconds;

  private:
    // One POP3 session; onlyCut takes only the messages that earlier
    // sessions could not finish. again is set when those wait for a session
    // of their own (this one's deletions must count first).
    bool session(Pop3Link& pop3, bool onlyCut, bool& again);
    bool processMessage(Pop3Link& pop3, unsigned n);
    // A message handed on whole by an earlier run: left with -r, else (found
    // by its digest) deleted.
    bool leaveOrDelete(Pop3Link& pop3, unsigned n, const std::string& key);
    // With -r, the record's key of message n when the record knows it by its
    // UIDL alone (no fetch needed), else "".
    std::string knownKey(unsigned n) const;
    // The cut entry's key of message n, "" when it cannot be told apart.
    std::string cutKeyOf(unsigned n) const;
    unsigned cutCount(const std::string& key) const;
    // Records message n as given up, so that later runs fetch it after the others.
    void markCut(unsigned n);
    // Sets room aside in the record for bytes of entries; false, with the
    // reason on stderr, when there is none: the run then fetches no more.
    bool roomInRecord(size_t bytes);
    // Sends one command and reads its one-line reply; false, with the reason
    // on stderr, when the server gave none (the session is then broken) or
    // refused it.
    bool command(Pop3Link& pop3, const std::string& text, std::string& response);
    bool copyMessage(Pop3Link& pop3, int file, std::string& out, HeaderFacts& facts, bool& written,
                     bool& tooBig, Md5Context& digest, Md5Context& whole, bool& stripped);
    // The lines of a listing command (LIST, UIDL) by message number: "" for
    // a number the server did not list; empty when it refused the command.
    std::vector<std::string> listing(Pop3Link& pop3, const char* command, unsigned count);
    // The key of message n in the delivered record, from its digest; legacy:
    // the key an older run gave it (the digest of the message whole), "" when
    // the same.
    std::string messageKey(unsigned n, Md5Context& digest, Md5Context& whole, bool stripped,
                           std::string& legacy);
    // Gives message n, fetched as key, the record's entry that is its own
    // under another key: one an older run made, or one of its digest under a
    // UIDL the server no longer gives it; false when the record took no more.
    bool takeEntry(unsigned n, const std::string& key, const std::string& legacy);
    // With -r, keeps message n's size by LIST in its entry.
    void keepSize(unsigned n, const std::string& key);
    // When the server gave every message a new UIDL (none of the record's
    // is listed, and at least as many messages as it has entries), marks
    // the entries as renumbered: each may pass to one message with its
    // digest, in this run or a later one.
    void markRenumbered(unsigned listed);
    // Whether key's entry, whose DELE may have counted, may stand for
    // another message now (message numbers or a UIDL given twice).
    bool doubtful(unsigned n, const std::string& key) const;
    bool keepRecipient(const AddressRecord* a, std::string& out);
    std::string writtenAddress(const AddressRecord* a);
    bool sendNotice(int& file, const std::string& reversePath, bool toSender,
                    const std::string& report);
    // Hands file to the receiver for addresses (records filled in, texts to
    // free): the connection is opened again when the receiver closed it
    // while idle, and once more when it fails inside the transaction.
    LONG handOn(int file, const std::string& reversePath, const std::vector<std::string>& addresses,
                std::vector<SmtpRecipientInfo>& records, SmtpMessageInfo& message);
    // Why the session could not go on after text, on stderr.
    void reportBroken(Pop3Link& pop3, const std::string& text);
    static void freeTexts(SmtpRecipientInfo& r) {
        GlobalFree(r.FailedCommand);
        GlobalFree(r.ReplyText);
        r.FailedCommand = r.ReplyText = nullptr;
    }

    ServerHandle* server_;
    const Options& o_;
    AliasMappingNode* aliases_ = nullptr;
    std::string relayTo_;
    bool smtpDead_ = false;
    bool popBroken_ = false;     // the POP3 session is out of step or gone
    bool noSuchMessage_ = false; // the server knows no message of that number
    bool recordFailed_ = false;  // the record took no more: nothing more is fetched

    DeliveredRecord delivered_;
    std::vector<std::string> sizes_, uids_;       // by message number - 1, from LIST and UIDL
    std::set<std::string> seenKeys_;              // of the messages fetched this run
    std::map<std::string, unsigned> digestsSeen_; // how often each digest and id came
    std::set<std::string> deletedKeys_;           // of those whose DELE was confirmed
    unsigned keyedCount_ = 0;                     // messages fetched or known this session
    std::map<std::string, unsigned> listedUids_;  // how often the server lists each UIDL
    std::map<std::string, std::vector<std::string>> recordUids_;    // the record's keys by UIDL
    std::map<std::string, std::vector<std::string>> recordDigests_; // and by digest
    bool uidsAreNumbers_ = false; // the server's UIDLs are its message numbers
    bool uidsMoved_ = false;      // a UIDL names another message than the record's
    unsigned checked_ = 0;        // fetched first to see whether numbers moved
    unsigned retainedSkips_ = 0;  // with -r, messages handed on earlier
    unsigned earlierDeleted_ = 0; // deleted as handed on by earlier runs
    unsigned tries_ = 0;          // messages asked for (RETR) this run
    std::chrono::steady_clock::time_point deadline_;
};

bool Run::start() {
    char host[256] = {};
    DWORD size = sizeof host;
    if (GetMailServerConstant(server_, "HostName", host, &size))
        hostName = host;
    log.errorNetwork = loggingNumber(server_, "ErrorNetwork");
    log.errorFailure = loggingNumber(server_, "ErrorFailure");
    log.operationNetworkConnection = loggingNumber(server_, "OperationNetworkConnection");
    log.operationProtocol = loggingNumber(server_, "OperationProtocol");
    log.timeFormat = stringProperty(server_, nullptr, "LogTimeFormat", true);
    aliases_ = LoadAliasMapping(server_);
    relayTo_ = stringProperty(server_, nullptr, "AcceptForRelayTo");
    if (DWORD port = numberProperty(server_, "Intakegate", "PortNo"); port != 0 && port <= 65535)
        smtpPort = port;
    // A message the receiver would refuse for its size is not worth fetching.
    if (DWORD limit = numberProperty(server_, nullptr, "PullpostMaxMessageSize"))
        maxMessageSize = limit;
    else if (DWORD receiverLimit = numberProperty(server_, "Intakegate", "MaxMessageSize"))
        maxMessageSize = receiverLimit;
    if (DWORD seconds = numberProperty(server_, nullptr, "PullpostMaxRunTime"))
        maxRunSeconds = seconds;
    return true;
}

bool Run::openSmtp() {
    // The local receiver on this machine's loopback, at its configured port.
    DWORD loopback[2] = {htonl(INADDR_LOOPBACK), 0};
    DWORD outcome = 0;
    char errorText[256] = {};
    smtp = OpenSmtpConnection(server_, record, hostName.c_str(), loopback, smtpPort, &outcome,
                              errorText, sizeof errorText);
    if (smtp == nullptr)
        std::fprintf(stderr, "Cannot connect to SMTP server on '%s'\n", hostName.c_str());
    return smtp != nullptr;
}

LONG Run::handOn(int file, const std::string& reversePath,
                 const std::vector<std::string>& addresses, std::vector<SmtpRecipientInfo>& records,
                 SmtpMessageInfo& message) {
    LONG sent = -1;
    for (int attempt = 0; attempt < 2 && sent < 0; ++attempt) {
        // A receiver closes a connection left idle (a slow download) with
        // 421: a new one takes the message. One that failed inside the
        // transaction is tried once more (the message may then arrive twice).
        // (A failed connection is no open one.)
        if (smtp == nullptr || !IsSmtpConnectionOpen(smtp)) {
            CloseIdleSmtpConnection(smtp);
            smtp = nullptr;
            if (!openSmtp())
                break;
        }
        GlobalFree(message.FailedCommand);
        GlobalFree(message.ReplyText);
        for (SmtpRecipientInfo& r : records)
            freeTexts(r);
        records.assign(addresses.size(), SmtpRecipientInfo{});
        for (size_t i = 0; i < addresses.size(); ++i) {
            records[i].Address = addresses[i].c_str();
            records[i].ReplyCode = -1;
            records[i].Next = i + 1 < addresses.size() ? &records[i + 1] : nullptr;
        }
        message = SmtpMessageInfo{};
        message.ReversePath = reversePath.c_str();
        message.MessageFile = file;
        message.Recipients = records.data();
        lseek(file, 0, SEEK_SET);
        sent = SendSmtpMessage(smtp, &message);
    }
    if (sent < 0)
        smtpDead_ = true;
    return sent;
}

std::string Run::writtenAddress(const AddressRecord* a) {
    char quoted[kAddressSize] = {};
    QuoteLocalPart(a->LocalPart, quoted, sizeof quoted);
    std::string out = quoted;
    if (a->Domain != nullptr && a->Domain[0] != '\0')
        out += std::string("@") + a->Domain;
    return out;
}

bool Run::keepRecipient(const AddressRecord* a, std::string& out) {
    if (a->LocalPart == nullptr || a->LocalPart[0] == '\0')
        return false;
    const char* domain = a->Domain != nullptr ? a->Domain : "";
    bool keep = domain[0] == '\0';
    if (!keep) {
        DomainHandle* d = OpenDomain(server_, domain);
        if (d != nullptr) {
            CloseDomain(d);
            keep = true;
        }
    }
    keep = keep || (!relayTo_.empty() && MatchHostMaskList(domain, nullptr, relayTo_.c_str()));
    keep = keep || GetAliasFor(server_, aliases_, a->LocalPart, domain, nullptr, 0);
    if (!keep)
        return false;
    out = writtenAddress(a);
    return out.size() < kAddressSize;
}

// The private folder, the notice made there and opened, the folder gone again.
int makeNoticeFile(const std::string& tempDir, NewMailMessageInfo& info) {
    std::string folder = tempDir + "/pullpost-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        return -1;
    info.Directory = folder.c_str();
    char* path = nullptr;
    info.MessageFilePath = &path;
    int fd = -1;
    if (CreateNewMailMessage(&info) && path != nullptr) {
        fd = open(path, O_RDWR | O_CLOEXEC);
        unlink(path);
    }
    if (path != nullptr)
        LocalFree(path);
    rmdir(folder.c_str());
    return fd;
}

// Where the stored message's header ends (behind its empty line), or -1
// when the file ends first; read in blocks, whatever the header's size.
off_t headerEnd(int fd) {
    static const char kEnd[] = "\r\n\r\n";
    char block[16384];
    unsigned matched = 0;
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        for (ssize_t i = 0; i < n; ++i) {
            matched = block[i] == kEnd[matched] ? matched + 1 : block[i] == '\r' ? 1 : 0;
            if (matched == 4)
                return at + i + 1;
        }
        at += n;
    }
}

// Cuts the stored message after about kNoticeBodyBytes of body, for the notice.
void prepareForNotice(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    const std::string noBody = "\r\n\r\n** NO MESSAGE BODY **\r\n.\r\n";
    const std::string cut = "\r\n\r\n** MESSAGE TRUNCATED **\r\n.\r\n";
    off_t at = 0;
    const std::string* marker = nullptr;
    off_t bodyStart = headerEnd(fd);
    if (bodyStart < 0) {
        // Header only: the marker takes the place of the end-of-data line.
        at = st.st_size >= 3 ? st.st_size - 3 : 0;
        marker = &noBody;
    } else {
        if (st.st_size - bodyStart <= kNoticeBodyBytes + 5)
            return; // kept whole
        at = bodyStart + kNoticeBodyBytes;
        char before = 0;
        if (pread(fd, &before, 1, at - 1) == 1 && before == '\r')
            --at; // never between CR and LF
        marker = &cut;
    }
    if (pwrite(fd, marker->data(), marker->size(), at) == static_cast<ssize_t>(marker->size()))
        (void)ftruncate(fd, at + static_cast<off_t>(marker->size()));
}

bool Run::sendNotice(int& file, const std::string& reversePath, bool toSender,
                     const std::string& report) {
    prepareForNotice(file);
    lseek(file, 0, SEEK_SET);
    std::string to = toSender ? reversePath : errorAddress;
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    info.Flags = NoRecipientFile | DirectoryLocked | StuffedOutput | BodyFileStuffed;
    info.To = to.c_str();
    info.Cc = toSender ? errorAddress.c_str() : nullptr;
    info.From = errorAddress.c_str();
    info.Subject = "Mail Delivery Failure";
    info.TrailingHeaders = "Auto-Submitted: auto-replied\r\n";
    info.BodyText = report.c_str();
    info.BodyFile = file;
    int notice = makeNoticeFile(tempDir, info);
    if (notice >= 0) {
        close(file);
        file = notice;
    }
    std::vector<std::string> addresses;
    if (toSender)
        addresses.push_back(reversePath);
    addresses.push_back(errorAddress);
    std::vector<SmtpRecipientInfo> records;
    SmtpMessageInfo message{};
    LONG sent = handOn(file, "", addresses, records, message);
    GlobalFree(message.FailedCommand);
    GlobalFree(message.ReplyText);
    for (SmtpRecipientInfo& r : records)
        freeTexts(r);
    return sent >= 1;
}

// The server's reply without its line end and with control bytes shown as
// "?", for a reason on stderr.
std::string shownReply(const std::string& reply) {
    std::string shown = reply.substr(0, reply.find_last_not_of("\r\n") + 1).substr(0, 200);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return shown;
}

void Run::reportBroken(Pop3Link& pop3, const std::string& text) {
    popBroken_ = true;
    if (pop3.deadlinePassed())
        std::fprintf(stderr,
                     "The run's time limit of %lu seconds was reached awaiting the answer to %s\n",
                     static_cast<unsigned long>(maxRunSeconds), text.c_str());
    else if (pop3.outOfStep())
        std::fprintf(stderr,
                     "The POP3 server is out of step at %s (data nobody asked for, or no status "
                     "line): nothing more is fetched or deleted in this session\n",
                     text.c_str());
    else
        std::fprintf(stderr, "No answer from the POP3 server to %s\n", text.c_str());
}

bool Run::command(Pop3Link& pop3, const std::string& text, std::string& response) {
    response.clear();
    if (!pop3.send(text) || !pop3.readResponse(response)) {
        reportBroken(pop3, text);
        return false;
    }
    if (response[0] != '+') {
        std::fprintf(stderr, "The POP3 server refused %s: %s\n", text.c_str(),
                     shownReply(response).c_str());
        return false;
    }
    return true;
}

std::vector<std::string> Run::listing(Pop3Link& pop3, const char* command, unsigned count) {
    std::string response;
    if (!pop3.send(command) || !pop3.readResponse(response)) {
        reportBroken(pop3, command);
        return {};
    }
    if (response[0] != '+')
        return {}; // an optional command
    std::vector<std::string> lines;
    if (!pop3.readListing(lines, count)) {
        popBroken_ = true;
        if (pop3.deadlinePassed())
            std::fprintf(
                stderr, "The run's time limit of %lu seconds was reached inside the answer to %s\n",
                static_cast<unsigned long>(maxRunSeconds), command);
        else
            std::fprintf(stderr,
                         "The connection to the POP3 server ended inside its answer to %s\n",
                         command);
        return {};
    }
    std::vector<std::string> byNumber(count);
    for (const std::string& line : lines) {
        char* end = nullptr;
        unsigned long n = std::strtoul(line.c_str(), &end, 10);
        if (end == line.c_str() || *end != ' ' || n == 0 || n > count)
            continue;
        std::string rest = line.substr(static_cast<size_t>(end - line.c_str()) + 1);
        byNumber[n - 1] = rest.substr(0, rest.find(' '));
    }
    return byNumber;
}

std::string hexOf(Md5Context& digest) {
    BYTE bytes[16];
    Md5Final(bytes, &digest);
    std::string hex;
    for (BYTE b : bytes) {
        hex += ValueToHexDigit(b >> 4);
        hex += ValueToHexDigit(b & 15);
    }
    return hex;
}

std::string Run::messageKey(unsigned n, Md5Context& digest, Md5Context& whole, bool stripped,
                            std::string& legacy) {
    std::string key = "md5:" + hexOf(digest);
    std::string uid;
    if (n <= uids_.size() && pullpost::usableUid(uids_[n - 1]))
        uid = ":" + uids_[n - 1];
    // Two messages alike in every byte and id are two messages all the same.
    std::string rank;
    if (unsigned count = ++digestsSeen_[key + uid]; count > 1)
        rank = "#" + std::to_string(count);
    legacy = stripped ? "md5:" + hexOf(whole) + rank + uid : "";
    return key + rank + uid;
}

// Copies the answer to RETR, still dot-stuffed, through to its end: only
// CR LF "." CR LF ends it. A bare LF is stored as CR LF; a "." line that does
// not end the answer (it follows a bare LF, or has one) is stored stuffed,
// so that the receiver does not take it for the end either. The header's
// lines go to facts, each cut to kHeaderTextLimit. Whether the copy is in
// file is in written (the answer is read to its end all the same, so that
// the session stays in step); false when the connection failed or, with
// tooBig, when the answer grew past the largest message size. What is
// stored goes into digest too, but for the header fields a server that keeps
// mail in an mbox adds to what it sent (it would make the message a new one
// at the next fetch); stripped says whether any was left out, and whole then
// holds the digest of everything stored, as older runs took it.
bool Run::copyMessage(Pop3Link& pop3, int file, std::string& out, HeaderFacts& facts, bool& written,
                      bool& tooBig, Md5Context& digest, Md5Context& whole, bool& stripped) {
    written = true;
    tooBig = false;
    stripped = false;
    unsigned long long received = 0;
    bool inHeader = true;
    // Of the header line under way: its field being told from its first
    // bytes (held in name), kept in the digest, or left out.
    enum class Field { Telling, Kept, Left } field = Field::Kept;
    std::string name;
    auto digestOf = [&](std::string_view bytes) {
        if (stripped)
            Md5Update(&whole, bytes.data(), static_cast<DWORD>(bytes.size()));
        if (!inHeader || field == Field::Kept) {
            Md5Update(&digest, bytes.data(), static_cast<DWORD>(bytes.size()));
            return;
        }
        if (field == Field::Left)
            return;
        name.append(bytes);
        size_t colon = name.find(':'), end = name.find('\n');
        if (colon == std::string::npos && end == std::string::npos && name.size() < 64)
            return;
        if (colon < end && pullpost::statusField(std::string_view(name).substr(0, colon))) {
            if (!stripped) {
                whole = digest; // the same up to here
                stripped = true;
                Md5Update(&whole, name.data(), static_cast<DWORD>(name.size()));
            }
            field = Field::Left;
        } else {
            Md5Update(&digest, name.data(), static_cast<DWORD>(name.size()));
            field = Field::Kept;
        }
        name.clear();
    };
    auto emit = [&](std::string_view bytes) {
        digestOf(bytes);
        if (!written)
            return;
        out.append(bytes);
        if (out.size() >= kWriteChunk) {
            written = MvWriteAll(file, out.data(), out.size()) != FALSE;
            out.clear();
        }
    };
    bool lineStart = true, lastWasCr = false;
    bool afterCrLf = pop3.responseEndedWithCrLf();
    std::string header; // the current header line, as stored, cut
    std::string_view piece;
    for (;;) {
        if (!pop3.readPiece(piece, lineStart ? 3 : 1))
            return false;
        // An answer past the largest size cannot be read to its end: a
        // server may send one without end.
        received += piece.size();
        if (received > maxMessageSize + 5) {
            tooBig = true;
            return false;
        }
        std::string_view stored = piece;
        bool lineEnds = piece.back() == '\n';
        // A folded line belongs to the field before it.
        if (inHeader && lineStart && piece[0] != ' ' && piece[0] != '\t')
            field = Field::Telling;
        bool crLf = lineEnds &&
                    (piece.size() >= 2 ? piece[piece.size() - 2] == '\r' : !lineStart && lastWasCr);
        if (lineStart && (piece == ".\r\n" || piece == ".\n")) {
            if (crLf && afterCrLf) {
                emit(piece);
                break;
            }
            stored = "..\r\n";
        }
        if (lineEnds && !crLf && stored == piece) {
            emit(piece.substr(0, piece.size() - 1));
            emit("\r\n");
        } else {
            emit(stored);
        }
        if (inHeader) {
            if (header.size() < kHeaderTextLimit)
                header.append(stored.substr(0, kHeaderTextLimit - header.size()));
            if (lineEnds) {
                if (!crLf && header.back() == '\n' && stored == piece)
                    header.insert(header.size() - 1, 1, '\r');
                if (header == "\r\n")
                    inHeader = false;
                else
                    facts.line(header, !o_.fixedRecipient.empty());
                header.clear();
            }
        }
        lastWasCr = piece.back() == '\r';
        lineStart = lineEnds;
        if (lineEnds)
            afterCrLf = crLf;
    }
    if (written)
        written = MvWriteAll(file, out.data(), out.size()) != FALSE;
    return true;
}

// A size from LIST, when it is one: digits only (a server may send anything).
bool listedSize(const std::string& text, unsigned long long& size) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    size = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

std::string Run::knownKey(unsigned n) const {
    // Without -r a message is deleted only once fetched and found whole in
    // the record by its digest: a UIDL the server gave a new message (a
    // mailbox restored, a UIDL reused) must not delete it unseen.
    if (!o_.retain || n > uids_.size())
        return "";
    const std::string& uid = uids_[n - 1];
    // A server shown to give a UIDL to another message than before is
    // trusted no more in this session.
    if (uidsMoved_ || n == checked_)
        return "";
    auto listed = listedUids_.find(uid);
    auto keys = recordUids_.find(uid);
    if (!pullpost::usableUid(uid) || listed == listedUids_.end() || listed->second != 1 ||
        keys == recordUids_.end() || keys->second.size() != 1)
        return "";
    // Whatever its size now: a server may add status headers to a message
    // it keeps, under the same UIDL.
    const std::string& key = keys->second[0];
    // Message numbers pass to the next message when one before goes: only
    // while its size is the one recorded is it taken for the same.
    if (uidsAreNumbers_ &&
        (n > sizes_.size() || sizes_[n - 1].empty() || !delivered_.hasSize(key, sizes_[n - 1])))
        return "";
    return delivered_.whole(key) && !doubtful(n, key) ? key : "";
}

void Run::keepSize(unsigned n, const std::string& key) {
    unsigned long long size = 0;
    if (!o_.retain || n > sizes_.size() || !listedSize(sizes_[n - 1], size))
        return;
    if (!delivered_.setSize(key, sizes_[n - 1])) {
        std::fprintf(stderr, "Cannot keep the record of the messages handed on (%s)\n",
                     errorWords(GetLastError()).c_str());
        recordFailed_ = true;
    }
}

bool Run::takeEntry(unsigned n, const std::string& key, const std::string& legacy) {
    std::string digest = pullpost::digestOfKey(key), oldDigest = pullpost::digestOfKey(legacy);
    auto itsDigest = [&](const std::string& k) {
        std::string d = pullpost::digestOfKey(k);
        return d == digest || (!oldDigest.empty() && d == oldDigest);
    };
    std::string uid = n <= uids_.size() && pullpost::usableUid(uids_[n - 1]) ? uids_[n - 1] : "";
    // A UIDL the server gives one message only, the record another's.
    if (auto at = recordUids_.find(uid); !uid.empty() && at != recordUids_.end())
        if (listedUids_[uid] == 1 && std::none_of(at->second.begin(), at->second.end(), itsDigest))
            uidsMoved_ = true;
    if (delivered_.holds(key))
        return true;
    // Its own entry as an older run keyed it.
    std::string from;
    if (!legacy.empty() && delivered_.holds(legacy) && seenKeys_.count(legacy) == 0)
        from = legacy;
    // Another message's only where the server was seen to renumber: an
    // entry stands for one message, not for every message with its bytes
    // (an alert sent again after the first was deleted is a new one). Each
    // entry goes to one message at most: of N identical messages handed on,
    // the N+1th is new.
    for (const std::string& d : {digest, oldDigest}) {
        auto at = d.empty() || !from.empty() ? recordDigests_.end() : recordDigests_.find(d);
        if (at == recordDigests_.end())
            continue;
        for (const std::string& k : at->second) {
            if (!from.empty() || k == key || seenKeys_.count(k) != 0 || !delivered_.holds(k) ||
                delivered_.marked(k, DeliveredRecord::kDeleted))
                continue;
            // Numbers shift when a message before them goes, as the message
            // fetched first showed.
            if (delivered_.marked(k, DeliveredRecord::kRenumbered) ||
                (uidsAreNumbers_ && uidsMoved_))
                from = k;
        }
    }
    if (from.empty())
        return true;
    if (delivered_.move(from, key))
        return true;
    std::fprintf(stderr, "Cannot keep the record of the messages handed on (%s)\n",
                 errorWords(GetLastError()).c_str());
    recordFailed_ = true;
    return false;
}

void Run::markRenumbered(unsigned listed) {
    std::vector<std::string> keys;
    for (const auto& [key, items] : delivered_.entries()) {
        if (key.rfind("md5:", 0) != 0 || !delivered_.holds(key) ||
            delivered_.marked(key, DeliveredRecord::kDeleted) ||
            delivered_.marked(key, DeliveredRecord::kRenumbered))
            continue;
        // One UIDL still listed: messages were deleted and others came, no
        // renumbering (a new message with the bytes of a gone one is new).
        if (std::string uid = pullpost::uidOfKey(key); listedUids_.count(uid) != 0)
            return;
        keys.push_back(key);
    }
    // Renumbering keeps the messages: fewer listed than the record holds
    // tells of messages deleted.
    if (keys.empty() || keys.size() > listed)
        return;
    for (const std::string& key : keys)
        if (!delivered_.add(key, {DeliveredRecord::kRenumbered})) {
            std::fprintf(stderr, "Cannot keep the record of the messages handed on (%s)\n",
                         errorWords(GetLastError()).c_str());
            recordFailed_ = true;
            return;
        }
}

bool Run::doubtful(unsigned n, const std::string& key) const {
    if (!delivered_.marked(key, DeliveredRecord::kDeleted))
        return false;
    std::string uid = pullpost::uidOfKey(key);
    auto listed = listedUids_.find(uid);
    return uid.empty() || uidsAreNumbers_ || listed == listedUids_.end() || listed->second != 1 ||
           n > uids_.size() || uids_[n - 1] != uid;
}

std::string Run::cutKeyOf(unsigned n) const {
    unsigned long long size = 0;
    if (n > sizes_.size() || !listedSize(sizes_[n - 1], size))
        return "";
    std::string uid = n <= uids_.size() && pullpost::usableUid(uids_[n - 1]) ? uids_[n - 1] : "";
    return pullpost::cutKey(sizes_[n - 1], uid);
}

unsigned Run::cutCount(const std::string& key) const {
    unsigned count = 0;
    for (const std::string& times : delivered_.settled(key))
        count = std::max(count, static_cast<unsigned>(std::strtoul(times.c_str(), nullptr, 10)));
    return count;
}

bool Run::roomInRecord(size_t bytes) {
    if (delivered_.reserve(bytes))
        return true;
    std::fprintf(stderr,
                 "Cannot keep the record of the messages handed on (%s): nothing more is "
                 "fetched\n",
                 errorWords(GetLastError()).c_str());
    recordFailed_ = true;
    return false;
}

void Run::markCut(unsigned n) {
    std::string cut = cutKeyOf(n);
    if (cut.empty() || delivered_.add(cut, {std::to_string(cutCount(cut) + 1)}))
        return;
    std::fprintf(stderr, "Cannot keep the record of the messages handed on (%s)\n",
                 errorWords(GetLastError()).c_str());
    recordFailed_ = true;
}

bool Run::leaveOrDelete(Pop3Link& pop3, unsigned n, const std::string& key) {
    if (o_.retain) {
        ++retainedSkips_;
        return true;
    }
    std::string response;
    if (!command(pop3, "DELE " + std::to_string(n), response))
        return false;
    deletedKeys_.insert(key);
    ++earlierDeleted_;
    return true;
}

bool Run::processMessage(Pop3Link& pop3, unsigned n) {
    std::string response;
    // Known from the record by its UIDL and size: not fetched again.
    if (std::string key = knownKey(n); !key.empty()) {
        seenKeys_.insert(key);
        ++keyedCount_;
        return leaveOrDelete(pop3, n, key);
    }

    // Unnamed and private: nothing is left on any path, whatever ends the run.
    int file = open(tempDir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (file < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        std::string path = tempDir + "/pullpost-XXXXXX";
        file = mkostemp(path.data(), O_CLOEXEC);
        if (file >= 0)
            unlink(path.c_str());
    }
    if (file < 0) {
        std::fprintf(stderr, "Cannot make a temporary file in %s: %s\n", tempDir.c_str(),
                     std::strerror(errno));
        return false;
    }
    struct Closer {
        int& fd;
        ~Closer() { close(fd); }
    } closer{file};

    char date[64] = {};
    DWORD dateSize = sizeof date;
    CreateDateString(0, date, &dateSize);
    std::string out = "Received: from " + pop3.hostName() + " ([" + pop3.addressText() + "] as " +
                      o_.user + ") by " + hostName + "\r\n (Tellane PULLPOST " + version() +
                      ") with POP; " + date + "\r\n";
    out.reserve(kWriteChunk + 128 * 1024); // a chunk and one piece: never grown again

    // Too large by the server's own listing: left there, the session in step.
    // A size that is no number is no size: the message is fetched.
    unsigned long long size = 0;
    if (n <= sizes_.size() && listedSize(sizes_[n - 1], size) && size > maxMessageSize) {
        std::fprintf(stderr,
                     "Message %u (%llu bytes) is larger than the largest message taken (%llu "
                     "bytes): it is left on the server\n",
                     n, size, maxMessageSize);
        return false;
    }

    // Nothing is fetched that could not be recorded once handed on.
    if (!roomInRecord(kRecordRoom))
        return false;
    ++tries_;
    if (!command(pop3, "RETR " + std::to_string(n), response)) {
        // Messages are numbered from 1 without gaps: when the server does not
        // know this one either, STAT counted messages it does not hold.
        if (!popBroken_ && !command(pop3, "LIST " + std::to_string(n), response) && !popBroken_)
            noSuchMessage_ = true;
        return false;
    }
    HeaderFacts facts;
    bool written = true, tooBig = false, stripped = false;
    Md5Context digest, whole;
    Md5Init(&digest);
    if (!copyMessage(pop3, file, out, facts, written, tooBig, digest, whole, stripped)) {
        // Either way the rest of the answer is not read: the session is out of step.
        popBroken_ = true;
        // Kept in the record, whatever gave it up (a stop asked for too), so
        // that later runs fetch it after the others: it holds none up again.
        markCut(n);
        if (pullpost::stopSignal() != 0 && pop3.deadlinePassed())
            std::fprintf(stderr, "Message %u was given up: the run was asked to stop\n", n);
        else if (tooBig)
            std::fprintf(stderr,
                         "Message %u is larger than the largest message taken (%llu bytes): it is "
                         "left on the server\n",
                         n, maxMessageSize);
        else if (pop3.deadlinePassed())
            std::fprintf(stderr,
                         "The run's time limit of %lu seconds was reached inside message %u\n",
                         static_cast<unsigned long>(maxRunSeconds), n);
        else
            std::fprintf(stderr, "The connection to the POP3 server ended inside message %u\n", n);
        return false;
    }
    // More after the message's end than it asked for: the server's idea of
    // where the message ended is not this one's (an unstuffed "." line), so
    // neither the message nor any later answer can be trusted.
    if (pop3.pending()) {
        pop3.setOutOfStep();
        popBroken_ = true;
        markCut(n);
        std::fprintf(stderr,
                     "The POP3 server sent more than message %u: the session is out of step, "
                     "nothing more is fetched or deleted in it\n",
                     n);
        return false;
    }
    if (!written) {
        std::fprintf(stderr, "Cannot write message %u to a temporary file: %s\n", n,
                     std::strerror(errno));
        return false;
    }
    std::string legacy;
    const std::string key = messageKey(n, digest, whole, stripped, legacy);
    if (!takeEntry(n, key, legacy))
        return false;
    // The message that had it may be gone, this one a new one under its
    // UIDL: handed on again, a duplicate at worst.
    if (doubtful(n, key))
        delivered_.drop(key);
    seenKeys_.insert(key);
    ++keyedCount_;
    if (std::string cut = cutKeyOf(n); !cut.empty())
        delivered_.drop(cut);

    // Handed on whole by an earlier run whose deletion did not count (or -r):
    // its digest says it is that message.
    if (delivered_.whole(key)) {
        keepSize(n, key);
        return leaveOrDelete(pop3, n, key);
    }

    if (!o_.fixedRecipient.empty())
        facts.recipients = o_.fixedRecipient;

    std::vector<std::string> kept;
    AddressRecord* list = ParseAddressList(facts.recipients.c_str());
    for (AddressRecord* a = list; a != nullptr; a = a->Next) {
        std::string address;
        if (keepRecipient(a, address))
            kept.push_back(address);
    }
    FreeAddressList(list);
    char reverse[kAddressSize] = {};
    if (!facts.returnPath.empty())
        ParseFirstAddress(facts.returnPath.c_str(), reverse, sizeof reverse, nullptr, 0);
    std::string reversePath = reverse;

    // Who has it from an earlier run that left it for a deferred recipient.
    std::set<std::string> settled = delivered_.settled(key);
    std::vector<std::string> toSend;
    size_t entryBytes = key.size() + 4; // its kWhole line
    for (const std::string& address : kept) {
        entryBytes += key.size() + address.size() + 2;
        if (settled.count(address) == 0)
            toSend.push_back(address);
    }
    // What is handed on must be recorded: room for it first, else it waits.
    if (!roomInRecord(entryBytes))
        return false;

    bool done = false;
    std::string report;
    std::set<std::string> refused; // for good, in this run's notice
    bool deferred = false;
    if (!toSend.empty()) {
        std::vector<SmtpRecipientInfo> records;
        SmtpMessageInfo message{};
        LONG sent = handOn(file, reversePath, toSend, records, message);
        if (sent < 0) {
            // Not done: the message stays on the server for the next run.
            report = kIoError;
            if (message.FailedCommand != nullptr)
                report += std::string("Sent: ") + message.FailedCommand;
        } else {
            // Each recipient by its own outcome: one refused for now keeps
            // the message on the server for the next run, which hands it to
            // the recipients still waiting only.
            std::string waiting;
            const char* reply = nullptr;
            for (const SmtpRecipientInfo& r : records) {
                if (r.Outcome == Accepted) {
                    settled.insert(r.Address);
                } else if (r.Outcome == TransientFailure) {
                    deferred = true;
                    waiting += (waiting.empty() ? "" : ", ") + std::string(r.Address);
                    if (reply == nullptr)
                        reply = r.ReplyText;
                } else {
                    refused.insert(r.Address);
                    if (report.empty())
                        report = kRefusedHeading;
                    report += r.Address;
                    if (r.ReplyText != nullptr)
                        report += std::string(" : ") + r.ReplyText;
                    report += "\r\n";
                }
            }
            done = !deferred;
            if (deferred)
                std::fprintf(stderr, "The local SMTP receiver deferred message %u for %s: %s\n", n,
                             waiting.c_str(),
                             shownReply(reply != nullptr               ? reply
                                        : message.ReplyText != nullptr ? message.ReplyText
                                                                       : "")
                                 .c_str());
        }
        GlobalFree(message.FailedCommand);
        GlobalFree(message.ReplyText);
        for (SmtpRecipientInfo& r : records)
            freeTexts(r);
        if (smtpDead_) {
            std::fprintf(stderr, "%s", report.c_str());
            return false;
        }
    } else if (!kept.empty()) {
        done = true; // every recipient had it from an earlier run
    } else {
        report = kNoRecipients;
        done = true;
    }
    if (!report.empty()) {
        report += "\r\n\r\n";
        // No notice to a sender that is a bounce, automatic or a list's.
        bool toSender = !reversePath.empty() && !facts.automatic;
        if (sendNotice(file, reversePath, toSender, report)) {
            settled.insert(refused.begin(), refused.end());
        } else {
            std::fprintf(stderr, "The failure notice for message %u could not be sent\n", n);
            done = false;
        }
    }
    // What this run settled is kept for as long as the message stays, before
    // its DELE: a session that ends without QUIT keeps the message on the
    // server, and the next run must not hand it again to those who have it.
    if (done)
        settled.insert(DeliveredRecord::kWhole);
    if (!settled.empty() && !delivered_.add(key, settled)) {
        // It was handed on all the same: deleted below, it comes no more.
        std::fprintf(stderr,
                     "Cannot keep the record of message %u's recipients (%s): the "
                     "next run may hand it again to those who have it\n",
                     n, errorWords(GetLastError()).c_str());
        recordFailed_ = true;
    } else if (!settled.empty()) {
        keepSize(n, key);
    }
    // Deleted only once the receiver took the message or its notice.
    if (done && !o_.retain) {
        if (!command(pop3, "DELE " + std::to_string(n), response))
            return false;
        deletedKeys_.insert(key);
    }
    return done;
}

// The message count of a positive STAT reply ("+OK count size"); false when
// it holds no number there.
bool statCount(const std::string& reply, unsigned& count) {
    if (reply.size() < 5 || reply[4] < '0' || reply[4] > '9')
        return false;
    errno = 0;
    unsigned long value = std::strtoul(reply.c_str() + 4, nullptr, 10);
    if (errno != 0 || value > 0xFFFFFFFFul)
        return false;
    count = static_cast<unsigned>(value);
    return true;
}

// Why the server did not take a command, for stderr: its refusal without
// control bytes, or why no answer came.
std::string refusalReason(const Pop3Link& pop3, const std::string& response,
                          unsigned long maxRunSeconds) {
    if (pop3.deadlinePassed())
        return "the run's time limit of " + std::to_string(maxRunSeconds) + " seconds was reached";
    if (pop3.outOfStep())
        return "the server's answer was no status line";
    if (pop3.broken() || response.empty())
        return "no answer from the server";
    return shownReply(response);
}

bool Run::session(Pop3Link& pop3, bool onlyCut, bool& again) {
    again = false;
    sizes_.clear();
    uids_.clear();
    seenKeys_.clear();
    digestsSeen_.clear();
    deletedKeys_.clear();
    listedUids_.clear();
    recordUids_.clear();
    recordDigests_.clear();
    uidsMoved_ = false;
    checked_ = 0;
    keyedCount_ = 0;
    popBroken_ = noSuchMessage_ = false;
    // No message is begun past the deadline; one under way may end within
    // a grace, so that the run can end with QUIT and its deletions count.
    pop3.setDeadline(deadline_ + std::min<std::chrono::steady_clock::duration>(
                                     kQuitGrace, std::chrono::seconds(maxRunSeconds)));
    std::string response;
    bool ok = false;
    bool loggedIn = pop3.readResponse(response) && response[0] == '+' &&
                    pop3.command("USER " + o_.user, response) &&
                    pop3.command("PASS " + o_.password, response);
    if (!loggedIn) {
        std::fprintf(stderr, "Failed to login to POP3 server as user '%s': %s\n", o_.user.c_str(),
                     refusalReason(pop3, response, maxRunSeconds).c_str());
    } else {
        unsigned count = 0;
        response.clear();
        if (!pop3.command("STAT", response) || !statCount(response, count)) {
            std::fprintf(stderr, "STAT command failed for user '%s': %s\n", o_.user.c_str(),
                         refusalReason(pop3, response, maxRunSeconds).c_str());
        } else {
            ok = true;
            unsigned last = std::min(count, kMaxListed);
            if (last > 0) {
                sizes_ = listing(pop3, "LIST", last);
                if (!popBroken_)
                    uids_ = listing(pop3, "UIDL", last);
            }
            // The ids the server lists, when it listed every message's.
            bool uidsComplete = !popBroken_ && count <= last && !uids_.empty();
            uidsAreNumbers_ = !uids_.empty();
            for (size_t i = 0; i < uids_.size(); ++i) {
                uidsComplete = uidsComplete && pullpost::usableUid(uids_[i]);
                uidsAreNumbers_ = uidsAreNumbers_ && uids_[i] == std::to_string(i + 1);
                ++listedUids_[uids_[i]];
            }
            for (const auto& entry : delivered_.entries()) {
                if (entry.first.rfind("md5:", 0) != 0)
                    continue;
                recordDigests_[pullpost::digestOfKey(entry.first)].push_back(entry.first);
                if (std::string uid = pullpost::uidOfKey(entry.first); !uid.empty())
                    recordUids_[uid].push_back(entry.first);
            }
            if (uidsComplete)
                markRenumbered(last);
            // Numbers move when a message before them goes: unless the server
            // lists the numbers the record knows and no others, the last one
            // it knows is fetched first, to see whether it is the same.
            if (o_.retain && uidsAreNumbers_ && uidsComplete) {
                bool same = recordUids_.size() == listedUids_.size();
                for (const auto& [uid, keys] : recordUids_)
                    same = same && listedUids_.count(uid) != 0;
                for (unsigned n = last; !same && checked_ == 0 && n > 0; --n)
                    if (recordUids_.count(uids_[n - 1]) != 0)
                        checked_ = n;
            }
            // Messages an earlier session could not finish come after the
            // others, the least often cut first: none holds the rest up.
            std::vector<unsigned> order, cut;
            std::set<std::string> listedCuts;
            for (unsigned n = 1; n <= last; ++n) {
                std::string key = cutKeyOf(n);
                listedCuts.insert(key);
                (!key.empty() && cutCount(key) > 0 ? cut : order).push_back(n);
            }
            std::stable_sort(cut.begin(), cut.end(), [&](unsigned a, unsigned b) {
                return cutCount(cutKeyOf(a)) < cutCount(cutKeyOf(b));
            });
            if (onlyCut) {
                order.swap(cut);
                cut.clear();
            }
            if (auto at = std::find(order.begin(), order.end(), checked_); at != order.end())
                std::rotate(order.begin(), at, at + 1);
            bool timeUp = false, cutReached = cut.empty();
            size_t at = 0;
            for (;;) {
                if (at == order.size() && !cutReached) {
                    // A cut message fetched in this session would break it
                    // without QUIT once more: a session of its own then.
                    cutReached = true;
                    if (!deletedKeys_.empty()) {
                        again = true;
                        break;
                    }
                    order.insert(order.end(), cut.begin(), cut.end());
                    cut.clear();
                }
                if (at == order.size() || smtpDead_ || popBroken_ || noSuchMessage_ ||
                    recordFailed_)
                    break;
                if (pullpost::stopSignal() != 0)
                    break;
                if (std::chrono::steady_clock::now() >= deadline_) {
                    timeUp = true;
                    break;
                }
                if (tries_ >= kMaxMessagesPerRun)
                    break;
                unsigned n = order[at++];
                if (std::string key = cutKeyOf(n); !key.empty() && cutCount(key) > 0)
                    std::fprintf(stderr,
                                 "Message %u (%s bytes) could not be fetched whole by an earlier "
                                 "session (%u times): it is fetched after the others\n",
                                 n, sizes_[n - 1].c_str(), cutCount(key));
                if (!processMessage(pop3, n)) {
                    std::fprintf(stderr, "Problems processing message %u\n", n);
                    ok = false;
                }
            }
            if (timeUp)
                std::fprintf(stderr, "The run's time limit of %lu seconds was reached\n",
                             static_cast<unsigned long>(maxRunSeconds));
            // Entries of messages no longer on the server go: those not seen
            // when this run fetched or knew every message, else those whose
            // id the server no longer lists. Keys of an older form never
            // match again.
            bool completePass = keyedCount_ == count;
            bool listingComplete = !popBroken_ && count <= last && !sizes_.empty();
            delivered_.prune([&](const std::string& key) {
                if (key.rfind("cut:", 0) == 0)
                    return !listingComplete || listedCuts.count(key) != 0;
                if (key.rfind("md5:", 0) != 0)
                    return false;
                // UIDLs trusted before one was shown to move may have named
                // other messages: what the record holds waits for them.
                if (completePass)
                    return seenKeys_.count(key) != 0 || (o_.retain && uidsMoved_);
                // Messages under new UIDLs may still come to the rest.
                std::string uid = pullpost::uidOfKey(key);
                return !uidsComplete || uid.empty() || listedUids_.count(uid) != 0 ||
                       delivered_.marked(key, DeliveredRecord::kRenumbered);
            });
            // What is left for the next run (a session of its own for the
            // cut ones is no message left).
            std::vector<unsigned> left(order.begin() + static_cast<long>(at), order.end());
            if (!again)
                left.insert(left.end(), cut.begin(), cut.end());
            std::sort(left.begin(), left.end());
            unsigned untried = static_cast<unsigned>(left.size()) + (count - last);
            bool contiguous = left.empty() || left.back() - left.front() + 1 == left.size();
            unsigned from = left.empty() ? last + 1 : left.front();
            const char* how =
                smtpDead_ || popBroken_ || recordFailed_ ? "not fetched" : "left for the next run";
            if (noSuchMessage_) {
                std::fprintf(stderr,
                             "The POP3 server has no message %u, though its STAT counted %u\n",
                             order[at - 1], count);
                ok = false;
            } else if (untried > 0 && contiguous && (left.empty() || left.back() == last)) {
                std::fprintf(stderr, "Messages %u to %u were %s\n", from, count, how);
                ok = false;
            } else if (untried > 0) {
                std::fprintf(stderr, "%u of the %u messages were %s\n", untried, count, how);
                ok = false;
            }
        }
        // Should the answer to QUIT not come, the messages deleted may be
        // gone: their entries then stand for no other message. Unmarked, the
        // session ends without QUIT, so that the server deletes nothing.
        bool marked = true;
        for (const std::string& key : deletedKeys_)
            marked = marked && delivered_.add(key, {DeliveredRecord::kDeleted});
        // What the run handed on is on disk before the server may delete it.
        if (!marked || !delivered_.sync()) {
            std::fprintf(stderr, "Cannot keep the record of the messages handed on (%s)\n",
                         errorWords(GetLastError()).c_str());
            recordFailed_ = true;
        }
        if (recordFailed_)
            ok = false;
        // Deletions take effect at QUIT: one not confirmed may not have. A
        // broken session ends without it, so that the server deletes nothing.
        response.clear();
        if (pop3.deadlinePassed() || std::chrono::steady_clock::now() >= deadline_ ||
            pullpost::stopSignal() != 0)
            pop3.setDeadline(std::chrono::steady_clock::now() + kQuitGrace);
        bool quitSent = !popBroken_ && !pop3.broken() && marked;
        bool quitConfirmed = quitSent && pop3.command("QUIT", response);
        if (!popBroken_ && marked && !quitConfirmed && !deletedKeys_.empty()) {
            std::fprintf(stderr, "The POP3 server did not confirm QUIT%s%s\n",
                         response.empty() ? "" : ": ", shownReply(response).c_str());
            ok = false;
        }
        if (popBroken_)
            ok = false;
        if (again && !quitConfirmed) {
            again = false;
            ok = false;
            std::fprintf(stderr,
                         "Messages an earlier session could not fetch whole were left for the "
                         "next run\n");
        }
        // A message deleted needs its entry no longer once the deletion
        // counts; one refused or never asked for deleted nothing.
        bool refused = quitSent && !quitConfirmed && !pop3.broken();
        for (const std::string& key : deletedKeys_)
            if (quitConfirmed)
                delivered_.drop(key);
            else if (!quitSent || refused)
                delivered_.unmark(key, DeliveredRecord::kDeleted);
        if (!delivered_.save()) {
            std::fprintf(stderr, "Cannot keep the record of the messages handed on (%s)\n",
                         errorWords(GetLastError()).c_str());
            ok = false;
        }
    }
    if (log.operationNetworkConnection != 0)
        XLogAppendToRecord(LOG_TYPE_OPR, record, log.operationNetworkConnection,
                           pullpost::kMsgPopCallCompleted, 2, pop3.shownHost().c_str(),
                           pullpost::logTime(log.timeFormat).c_str());
    pop3.close();
    return ok;
}

bool Run::fetch() {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(maxRunSeconds);
    if (!delivered_.load(mailbox, {o_.host + "\n" + o_.user,
                                   pullpost::formerServerKey(o_.host) + "\n" + o_.user})) {
        std::fprintf(stderr,
                     "Cannot read the record of the messages handed on, %s (%s)%s: nothing is "
                     "fetched, so that nothing is handed on twice\n",
                     delivered_.path().c_str(), errorWords(GetLastError()).c_str(),
                     notRegular(delivered_.path()).c_str());
        return false;
    }
    if (!delivered_.notice().empty())
        std::fprintf(stderr, "%s\n", delivered_.notice().c_str());
    bool ok = true, again = true;
    for (int pass = 0; pass < 2 && again; ++pass) {
        if (pass > 0 && (pullpost::stopSignal() != 0 || recordFailed_ ||
                         std::chrono::steady_clock::now() >= deadline_)) {
            std::fprintf(stderr,
                         "Messages an earlier session could not fetch whole were left for the "
                         "next run\n");
            ok = false;
            break;
        }
        Pop3Link pop3(record, log, o_.debug);
        if (!pop3.connect(o_.host)) {
            std::fprintf(stderr, "Cannot connect to POP3 server on '%s'\n", o_.host.c_str());
            return false;
        }
        ok = session(pop3, pass > 0, again) && ok;
    }
    if (retainedSkips_ > 0)
        std::fprintf(stderr, "%u messages handed on by earlier runs were left on the server (-r)\n",
                     retainedSkips_);
    if (earlierDeleted_ > 0)
        std::fprintf(stderr,
                     "%u messages handed on by earlier runs were deleted without being handed on "
                     "again\n",
                     earlierDeleted_);
    if (int signal = pullpost::stopSignal(); signal != 0) {
        std::fprintf(stderr, "The run was asked to stop (%s)\n", strsignal(signal));
        ok = false;
    }
    return ok;
}

int run(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "Pullpost";
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage(program);
        return 1;
    }
    if (!oneCommandLine(o.user) || !oneCommandLine(o.password)) {
        std::fprintf(stderr, "The user name and the password may hold no CR, LF or NUL\n");
        return 1;
    }
    // A stop asked for (a scheduler's time-out, a service manager) lets the
    // message under way end and the session end with QUIT.
    pullpost::holdStopSignals();
    const char* tmp = std::getenv("TMPDIR");
    std::string tempDir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    ServerHandle* server = OpenMailServer(nullptr);
    if (server == nullptr)
        return 1;
    Run r(server, o);
    r.tempDir = tempDir;
    r.start();
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!InitDomainManager(&block)) {
        CloseMailServer(server);
        return 1;
    }
    auto finish = [&](int code) {
        TermDomainManager();
        CloseMailServer(server);
        XLogShutdown();
        return code;
    };
    if (block.Version != MANAGER_INTERFACE_VERSION)
        return finish(1);
    r.errorAddress = o.errorAddress;
    if (r.errorAddress.empty()) {
        DomainHandle* domain = OpenDomain(server, "");
        if (domain == nullptr) {
            std::fprintf(stderr, "Failed to open default domain\n");
            return finish(1);
        }
        char postmaster[261] = {};
        DWORD size = sizeof postmaster, type = 0;
        if (GetDomainProperty(domain, "PostMaster", postmaster, &size, &type))
            r.errorAddress.assign(postmaster, strnlen(postmaster, sizeof postmaster));
        CloseDomain(domain);
        if (r.errorAddress.empty()) {
            std::fprintf(stderr, "Could not get default domain postmaster address\n");
            return finish(1);
        }
    }
    // One run at a time per mailbox: two would fetch and hand on the same
    // messages, and write the record over each other.
    std::string lockPath;
    bool busy = false;
    r.mailbox = pullpost::serverKey(o.host) + "\n" + o.user;
    int lock = pullpost::lockMailbox(r.mailbox, lockPath, busy);
    if (lock < 0 && busy) {
        std::fprintf(stderr,
                     "Another run fetches the mail of user '%s' on '%s' (it holds %s): this run "
                     "ends\n",
                     o.user.c_str(), o.host.c_str(), lockPath.c_str());
        return finish(kBusy);
    }
    if (lock < 0) {
        std::fprintf(stderr, "Cannot lock %s (%s)%s: nothing is fetched\n", lockPath.c_str(),
                     errorWords(GetLastError()).c_str(), notRegular(lockPath).c_str());
        return finish(1);
    }
    r.record = XLogOpenRecord(server, "PULLPOST");
    // Whatever kept a message from being fetched makes the run fail.
    bool fetched = false;
    if (r.openSmtp()) {
        fetched = r.fetch();
        CloseSmtpConnection(r.smtp);
    }
    XLogCloseRecord(r.record);
    return finish(fetched ? 0 : kNotFetched);
}

} // namespace

int main(int argc, char** argv) {
    // "-h" names the POP3 host: only "--help" asks for help.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(mvhelp::kText, stdout);
        return 0;
    }
    return run(argc, argv);
}
