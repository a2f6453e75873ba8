// Quota notices: the owner's message in the mailbox's INBOX and the postmaster's copy in the spool.
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "mailshelf.h"
#include "platform/named_mutex.h"
#include "platform/root.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "support/postkit/quota_internal.h"

namespace postkit::quota {
namespace {

// The three inserts are the message count, the KB in use and the limit, in the order sendNotices
// passes them. The text ends with a line holding one ".", so stuffedNoticeBody takes it as already
// stuffed and adds nothing. The below-limit notice uses this same text.
constexpr const char* kWarningText = "*****Warning*****\r\n"
                                     "\r\n"
                                     "You currently have a total of %1!d! messages\r\n"
                                     "which are occupying %2!d! Kbytes.\r\n"
                                     "\r\n"
                                     "Your message quota limit is %3!d! Kbytes.\r\n"
                                     "\r\n"
                                     "New messages which would cause your quota to be\r\n"
                                     "significantly exceeded will be rejected.\r\n"
                                     "\r\n"
                                     "If your total mailbox size exceeds the quota then\r\n"
                                     "ALL new messages will be rejected.\r\n"
                                     ".\r\n";

constexpr const char* kLimitText =
    "*****Warning*****\r\n"
    "\r\n"
    "You currently have a total of %1!d! messages\r\n"
    "which are occupying %2!d! Kbytes.\r\n"
    "\r\n"
    "Your message quota limit is %3!d! Kbytes.\r\n"
    "\r\n"
    "New messages will be rejected until you remove some messages and reduce\r\n"
    "the total message size to below your quota limit.\r\n"
    ".\r\n";

constexpr const char* kBelowWarningText = "You currently have a total of %1!d! messages\r\n"
                                          "which are occupying %2!d! Kbytes.\r\n"
                                          "\r\n"
                                          "Your message quota limit is %3!d! Kbytes.\r\n"
                                          "\r\n"
                                          "You are no longer in danger of exceeding your quota.\r\n"
                                          ".\r\n";

// One row ties an evaluation bit to the server properties that may replace its text and subject,
// and to the built-in wording used when they are not set.
struct NoticeKind {
    unsigned Bit;
    const char* TemplateProperty;
    const char* SubjectProperty;
    const char* Text;
    const char* Subject;
    // Not configurable; sendNotices adds the mailbox's address in parentheses, so the postmaster
    // can tell whose notice it is from the subject alone.
    const char* CopySubject;
};

// In the order the notices of one evaluation are sent.
const NoticeKind kKinds[] = {
    {kAboveWarning, "QuotaWarningMsgTemplate", "QuotaWarningMsgSubject", kWarningText,
     "Warning: Approaching message quota limit", "Quota: above warning level"},
    {kAboveLimit, "QuotaLimitMsgTemplate", "QuotaLimitMsgSubject", kLimitText,
     "Warning: Message quota limit has been exceeded", "Quota: above limit"},
    {kBelowWarning, "QuotaNotWarningMsgTemplate", "QuotaNotWarningMsgSubject", kBelowWarningText,
     "Note: Message quota limit is no longer exceeded", "Quota: below warning level"},
    {kBelowLimit, "QuotaNotLimitMsgTemplate", "QuotaNotLimitMsgSubject", kWarningText,
     "Warning: Message quota limit is no longer exceeded", "Quota: below limit"},
};

// Guards g_scannerDirectory, which the scanner's thread sets while other threads may be sending
// notices; readers copy the string before they let go of the lock.
std::mutex g_directoryLock;
std::string g_scannerDirectory; // set by QtaScanner; stays after it returns

// A server text property, or `fallback` when it is not set, empty or unreadable.
std::string serverText(ServerHandle* server, const char* name, const char* fallback) {
    // The buffer starts zeroed and the call is told of one byte less than it has, so the last byte
    // stays zero and the text is always terminated.
    std::vector<char> buffer(8192);
    DWORD size = static_cast<DWORD>(buffer.size() - 1);
    DWORD type = 0;
    if (!GetMailServerProperty(server, nullptr, name, buffer.data(), &size, &type) ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || buffer[0] == '\0')
        return fallback;
    // A value may carry its own terminating zero or more bytes after it; the text is cut at the
    // first one.
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

// False when the domain cannot be opened, the property cannot be read or it is empty. The
// postmaster is the sender of each notice, so sendNotices then sends none at all.
bool domainPostmaster(ServerHandle* server, const std::string& domainName,
                      std::string& postmaster) {
    DomainHandle* domain = OpenDomain(server, domainName.c_str());
    if (domain == nullptr)
        return false;
    char buffer[MV_ALIAS_SIZE] = "";
    DWORD size = sizeof buffer - 1;
    bool ok = GetDomainProperty(domain, "PostMaster", buffer, &size, nullptr) != FALSE;
    CloseDomain(domain);
    postmaster.assign(buffer, strnlen(buffer, sizeof buffer));
    return ok && !postmaster.empty();
}

// CR and LF turned into CRLF pairs, each line break counted once.
std::string crlfText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            // The LF of a CRLF pair was answered with its CR and is skipped here. So "a\r\nb\n\rc"
            // becomes "a\r\nb\r\n\r\nc": three breaks in, three out.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The length is tested first, since text.size() - n would wrap around for a text shorter than the
// tail.
bool endsWith(const std::string& text, const char* tail) {
    size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A header value in one line (the message writer folds it).
std::string oneLine(std::string text) {
    // A template's subject may hold line breaks, and one left in would end the header early. Each
    // CR or LF becomes a space, so a CRLF pair leaves two.
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

// The counters grow by a notice that was written into the mailbox (a count
// from the folder holds it already).
void countNotice(ServerHandle* server, MailboxHandle* mailbox, DWORD bytes) {
    QuotaState state;
    // The levels are read before the mutex is taken, so the domain's defaults are not looked up
    // while others wait.
    readLevels(server, mailbox, state);
    lockCounters(server, mailbox, state);
    // A notice of 1500 bytes adds 2 KB and one message, rounded up as any other message is.
    if (!state.Recounted)
        addUsage(state, static_cast<int64_t>(kbOf(bytes)), 1);
    // This writes without evaluating, unlike commitQuotaState, so a notice's own size cannot bring
    // on another notice from here.
    writeQuotaState(mailbox, state);
}

// Writes one message into directory (flags: DirectoryLocked when the caller
// holds its lock); its size, or nothing when it could not be made.
bool writeMessage(const std::string& directory, DWORD flags, const std::string& to,
                  const std::string& from, const std::string& subject, const std::string& body,
                  bool recipientFile, DWORD& bytes) {
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    // The body must already be dot-stuffed and ended, as stuffedNoticeBody leaves it. An INBOX
    // notice has no recipient file; the postmaster's copy, which goes through the spool, needs
    // one.
    info.Flags = flags | BodyTextStuffed | StuffedOutput | (recipientFile ? 0 : NoRecipientFile);
    info.Directory = directory.c_str();
    info.To = to.c_str();
    info.From = from.c_str();
    // The return path goes with the recipient file: both are given for a spool copy, neither for a
    // message made for an INBOX.
    info.ReturnPath = recipientFile ? from.c_str() : nullptr;
    info.Subject = subject.c_str();
    info.TrailingHeaders = "Auto-Submitted: auto-generated\r\n"; // no one answers a notice
    info.BodyText = body.c_str();
    info.BodyFile = -1;
    if (!CreateNewMailMessage(&info))
        return false;
    bytes = info.BytesWritten;
    return true;
}

// The mailbox's INBOX held open while its notices are written. Its user may
// own the folder and swap it for a link at any moment: a notice is made in
// a private folder of this process and copied into the folder opened once,
// by name, under the INBOX lock of its real path (Path), which the other
// writers and readers meet.
class HeldInbox {
  public:
    explicit HeldInbox(MailboxHandle* mailbox) {
        char path[MAILSHELF_PATH_SIZE];
        DWORD size = sizeof path;
        // The caller's last error is put back at the end, so a mailbox without a usable INBOX does
        // not show there; write() then simply answers false.
        DWORD saved = GetLastError();
        if (ShelfGetInboxDirectory(mailbox, path, &size) && ShelfMakeInbox(path) &&
            (fd_ = ShelfOpenFolder(path)) >= 0) {
            // Asked only once the folder is made and open: a mailbox removed in the meantime would
            // otherwise get its INBOX back. In that case the descriptor is closed, the folder is
            // given up and path_ stays empty.
            if (ShelfMailboxLives(mailbox)) {
                path_ = path;
            } else {
                close(fd_);
                fd_ = -1;
                ShelfForgetInbox(path);
            }
        }
        SetLastError(saved);
    }
    ~HeldInbox() {
        if (fd_ >= 0)
            close(fd_);
    }
    HeldInbox(const HeldInbox&) = delete;
    HeldInbox& operator=(const HeldInbox&) = delete;

    // Makes the notice in a staging folder, takes the INBOX lock, copies the file in through the
    // held descriptor, then clears the staging folder whether or not that worked. On failure the
    // last error is that of the step that failed.
    bool write(const std::string& to, const std::string& from, const std::string& subject,
               const std::string& body, DWORD& bytes) const {
        if (path_.empty())
            return false;
        std::string staging = stagingFolder();
        if (staging.empty())
            return false;
        // DirectoryLocked is passed without a lock being taken: the staging folder is fresh and
        // private to this process, so there is no other writer to keep out.
        bool ok = writeMessage(staging, DirectoryLocked, to, from, subject, body, false, bytes);
        // Kept now because the directory reading, unlinking and removal below can change the last
        // error.
        DWORD error = GetLastError();
        std::string name = onlyFile(staging);
        HANDLE lock = nullptr;
        // The lock is tried only when there is a file to copy, so a lock that is held always
        // reaches the UnlockDir below. An empty name is reported as a file not found.
        if (ok && (name.empty() || !LockDir(path_.c_str(), kInboxLockWaitMs, &lock))) {
            ok = false;
            error = name.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
        }
        if (ok) {
            // The name up to its last dot gets the temporary ending, so "A1.MSG" is copied by way
            // of "A1.TMP". Both names are relative to the held descriptor, so a path swapped for a
            // link does not redirect the copy.
            std::string partial = name.substr(0, name.rfind('.')) + ".TMP";
            ok = SpoolCopyFileAt((staging + "/" + name).c_str(), fd_, partial.c_str(), fd_,
                                 name.c_str(), nullptr, 0, SPOOL_COPY_SYNC_FOLDER) != FALSE;
            error = GetLastError();
            UnlockDir(path_.c_str(), lock);
        }
        // The file goes before the folder, since rmdir removes only an empty one.
        if (!name.empty())
            unlink((staging + "/" + name).c_str());
        rmdir(staging.c_str());
        SetLastError(error);
        return ok;
    }

  private:
    static constexpr int kInboxLockWaitMs = 30000; // as CreateNewMailMessage waits for it

    // A fresh private folder beside the process's temporary files.
    static std::string stagingFolder() {
        char file[MV_PATH_SIZE];
        // Used only to learn where temporary files go: the file it made is removed and its folder
        // part kept, so "/tmp/QTN12" leads to "/tmp/QTNXXXXXX".
        if (!MakeTempFileName("QTN", file))
            return "";
        unlink(file);
        std::string folder = file;
        folder = folder.substr(0, folder.rfind('/') + 1) + "QTNXXXXXX";
        // mkdtemp writes the chosen letters over the X's in its argument, so it needs a writable,
        // terminated copy. It creates the folder open to its owner alone.
        std::vector<char> name(folder.begin(), folder.end());
        name.push_back('\0');
        return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : "";
    }

    // The one file the staging folder holds.
    static std::string onlyFile(const std::string& folder) {
        // Names starting with a dot are passed over, which covers "." and "..". The result is
        // empty when the folder cannot be opened or holds no other file.
        std::string found;
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    found = entry->d_name;
            closedir(dir);
        }
        return found;
    }

    // Empty unless the INBOX is held; write() tests this rather than the descriptor.
    std::string path_;
    // Owned: opened in the constructor and closed in the destructor, hence no copying.
    int fd_ = -1;
};

} // namespace

std::string stuffedNoticeBody(const std::string& text) {
    // Line ends are made uniform first, so the tests below need to look for CRLF alone.
    std::string body = crlfText(text);
    // "Hi\n." arrives here as "Hi\r\n.", counts as ended and leaves as "Hi\r\n.\r\n". A "." that
    // merely ends a sentence does not match, as it does not stand alone on its line.
    if (body == "." || body == ".\r\n" || endsWith(body, "\r\n.") || endsWith(body, "\r\n.\r\n")) {
        if (!endsWith(body, "\r\n"))
            body += "\r\n";
        return body; // the author ended it: taken as already stuffed
    }
    std::string out;
    out.reserve(body.size() + 8);
    // A dot that opens a line is doubled, so it cannot be taken for the end line: ".a\nb" comes
    // out as "..a\r\nb\r\n.\r\n".
    bool lineStart = true;
    for (char c : body) {
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = c == '\n';
    }
    // An empty text gets no blank line of its own and becomes just the end line.
    if (!out.empty() && !endsWith(out, "\r\n"))
        out += "\r\n";
    out += ".\r\n";
    return out;
}

void setScannerDirectory(const char* directory) {
    // A null directory clears the setting, and postmaster copies go to the spool's incoming folder
    // again. A longer path is cut to MAX_PATH characters.
    std::lock_guard<std::mutex> guard(g_directoryLock);
    g_scannerDirectory.assign(directory != nullptr ? directory : "");
    if (g_scannerDirectory.size() > MAX_PATH)
        g_scannerDirectory.resize(MAX_PATH);
}

std::string postmasterCopyDirectory(ServerHandle* server) {
    {
        std::lock_guard<std::mutex> guard(g_directoryLock);
        if (!g_scannerDirectory.empty())
            return g_scannerDirectory;
    }
    char spool[MV_PATH_SIZE] = "";
    DWORD size = sizeof spool - 1;
    if (!GetMailServerProperty(server, nullptr, "MailSpoolDir", spool, &size, nullptr) ||
        spool[0] == '\0')
        return "";
    std::string directory(spool, strnlen(spool, sizeof spool));
    // Trailing slashes go, so "/var/spool//" gives "/var/spool/incoming"; the size test keeps a
    // lone "/" from being emptied.
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory + "/incoming";
}

void sendNotices(ServerHandle* server, MailboxHandle* mailbox, unsigned bits,
                 const NoticeFigures& figures) {
    // Read again at sending time, so with quotas switched off nothing is sent whatever the
    // evaluation found.
    if (bits == 0 || serverDword(server, "QuotasEnabled", 0) == 0)
        return;
    std::string name, domain2, domain, postmaster;
    if (!mailboxText(mailbox, "MailboxName", name) ||
        !mailboxText(mailbox, "MailboxDomain2", domain2) ||
        !mailboxText(mailbox, "MailboxDomain", domain) ||
        !domainPostmaster(server, domain, postmaster))
        return;
    // Room for the worst case, in which every character is escaped and the quotes and the
    // terminator are added.
    std::vector<char> quoted(2 * name.size() + 8);
    QuoteLocalPart(name.c_str(), quoted.data(), static_cast<DWORD>(quoted.size()));
    // The address shown uses MailboxDomain2, while the postmaster was looked up with
    // MailboxDomain.
    const std::string address = std::string(quoted.data()) + "@" + domain2;
    const bool copy = serverDword(server, "QuotaCopyPostmaster", 0) != 0;
    // Opened once for all the notices of this call. If it could not be held, the owner's notices
    // fail one by one but the postmaster's copies are still made.
    const HeldInbox inbox(mailbox);

    // Passed as text, all from the same evaluation: when two notices go out, the second shows the
    // same figures although the first was counted in between.
    const std::string numbers[3] = {std::to_string(figures.Messages),
                                    std::to_string(figures.UsedKb), std::to_string(figures.Limit)};
    const char* inserts[3] = {numbers[0].c_str(), numbers[1].c_str(), numbers[2].c_str()};
    // With bits 3 (above warning and above limit) both notices are sent, the warning first.
    for (const NoticeKind& kind : kKinds) {
        if ((bits & kind.Bit) == 0)
            continue;
        std::string text = serverText(server, kind.TemplateProperty, kind.Text);
        std::string subject = oneLine(serverText(server, kind.SubjectProperty, kind.Subject));
        // The formatter reads only the three inserts given: an administrator's
        // %4 or %1!s! can show nothing beyond them.
        char* formatted = XLogFormatMessage(0, text.c_str(), 3, inserts);
        // A text that cannot be formatted drops this kind alone, with its copy; the others still
        // go out.
        if (formatted == nullptr)
            continue;
        const std::string body = stuffedNoticeBody(formatted);
        LocalFree(formatted);
        DWORD bytes = 0;
        // Counted only once the message is in the INBOX. countNotice takes the quota mutex itself,
        // so the caller must have released it.
        if (inbox.write(address, postmaster, subject, body, bytes))
            countNotice(server, mailbox, bytes);
        if (copy) {
            std::string spool = postmasterCopyDirectory(server);
            if (spool.empty())
                continue;
            // The copy's body opens with the owner's subject and address, then a blank line and
            // the notice as the owner gets it.
            std::string head = subject + "\r\n" + address + "\r\n\r\n";
            // The body was stuffed before this head is put in front of it, so a subject starting
            // with a dot is stuffed here.
            if (head[0] == '.')
                head.insert(0, 1, '.');
            MvMakeDirs(spool.c_str(), 0700);
            // No DirectoryLocked here: the spool folder is shared, so the writer takes its lock.
            // The size is not used afterwards, as the copy belongs to no mailbox's counters.
            writeMessage(spool, 0, postmaster, postmaster,
                         std::string(kind.CopySubject) + " (" + address + ")", head + body, true,
                         bytes);
        }
    }
}

} // namespace postkit::quota
