// ExpandMessage: one posting of a list made into one new message to all its
// members, with the list's header script, reply and sender rules, loop check
// and header and footer texts.
#include "services/outbearer/lists/lists.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

#include "basekit.h"
#include "platform/ascii.h"
#include "postkit_spool.h"
#include "rosterhub.h"
#include "services/framework/service_config.h"
#include "services/outbearer/lists/header_list.h"
#include "services/outbearer/lists/header_script.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/crlf_writer.h"
#include "services/outbearer/message_text.h"
#include "services/outbearer/queue/records.h"

namespace outbearer {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The field every distributed posting carries with the list's address.
constexpr const char* kLoopMark = "X-BeenThere:";

const char* orNull(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

std::string firstAddress(std::string_view text) {
    char address[RCP_ADDRESS_SIZE];
    ParseFirstAddress(std::string(text).c_str(), address, sizeof address, nullptr, 0);
    return address;
}

// The members can be read: the enumeration starts and runs to its end. A
// store that is busy (a member file held elsewhere) must keep the posting
// rather than let it go to nobody. *count is the number of members.
bool countMembers(MailingListHandle* list, size_t* count) {
    *count = 0;
    if (!StartMailingListMemberEnumeration(list))
        return false;
    std::string buffer(RCP_ADDRESS_SIZE, '\0');
    bool ok = true;
    for (;;) {
        DWORD length = static_cast<DWORD>(buffer.size());
        if (FindNextMailingListMember(list, buffer.data(), &length)) {
            ++*count;
            continue;
        }
        DWORD error = GetLastError();
        if (error == ERROR_MORE_DATA && length > buffer.size()) {
            buffer.resize(length);
            continue;
        }
        ok = error == ERROR_NO_MORE_ITEMS;
        break;
    }
    CloseMailingListMemberEnumeration(list);
    return ok;
}

// The posting's body after the header, byte for byte up to the end-of-data
// line: the writer adds a CR only before a LF that has none, so a CR inside a
// line stays.
bool copyBody(FILE* posting, CrlfWriter& out) {
    std::string piece;
    for (;;) {
        piece.clear();
        int c;
        while (piece.size() < 2047 && (c = std::getc(posting)) != EOF) {
            piece += static_cast<char>(c);
            if (c == '\n')
                break;
        }
        if (piece.empty())
            break;
        if (piece == ".\r\n" || piece == ".\n" || piece == ".\r" || piece == ".") {
            int next = std::getc(posting);
            if (next == EOF)
                break;
            std::ungetc(next, posting);
        }
        out.write(piece);
    }
    return !std::ferror(posting);
}

// A list whose member file is refused holds its postings until it can be
// read: that is logged once until the file reads again, not at every pass.
void noteRefusedMembers(ServerHandle* server, ListContext* context, DWORD error) {
    static std::mutex lock;
    static std::set<std::string> refused;
    std::string key = context->Name + "@" + context->Domain;
    {
        std::lock_guard guard(lock);
        if (error == 0) {
            refused.erase(key);
            return;
        }
        if (!refused.insert(key).second)
            return;
    }
    LogError(server, "ErrorGeneral", 0,
             {"The members of the mail list " + MakeListAddress(context) +
              " cannot be read (error " + std::to_string(error) +
              "): its postings wait until they can."});
}

DWORD sendAbortNotice(ListContext* context, const std::string& path, const std::string& address,
                      const std::string& requestAddress, const std::string& returnPath) {
    if (address.empty())
        return 1; // a notice to nobody: the posting is simply not distributed
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    FdCloser closer{fd};
    char text[1024];
    std::snprintf(text, sizeof text,
                  "\r\nThis message has not been delivered to the %s mail list\r\n"
                  "because an ABORT command was encountered when processing the\r\n"
                  "mail list header script.\r\n\r\n",
                  context->Name.c_str());
    // The text, then the posting, bounded as every copy sent back is.
    HANDLE temp = OpenTempFile("LST");
    if (temp == INVALID_HANDLE_VALUE)
        return 0;
    FdCloser body{BK_FD_FROM_HANDLE(temp)};
    {
        CrlfWriter out(body.fd);
        out.write(text);
        if (!CopyStoredMessage(fd, out))
            return 0;
        out.write(".\n");
        if (!out.flush())
            return 0;
    }
    if (::lseek(body.fd, 0, SEEK_SET) != 0)
        return 0;
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    // Made again from the posting after a kill: the copy a kill left is ours.
    info.Flags = StuffedOutput | BodyFileStuffed | OwnRecovery;
    info.Directory = SpoolPaths.Incoming;
    info.To = address.c_str();
    info.From = requestAddress.c_str();
    info.Subject = "Aborted mail list message";
    // It answers the posting: a list it reaches keeps it out, as any reply.
    info.LeadingHeaders = "Auto-Submitted: auto-replied\r\n";
    info.ReturnPath = returnPath.c_str();
    info.BodyFile = body.fd;
    return CreateNewMailMessage(&info) ? 1 : 0;
}

} // namespace

DWORD ExpandMessage(ServerHandle* server, ListContext* context, const std::string& path) {
    std::string listAddress = MakeListAddress(context);
    std::string requestAddress = MakeRequestAddress(context);
    std::string returnPath;
    if (context->BounceAction != 1 && !context->BouncesTo.empty())
        returnPath = context->BouncesTo;

    FilePtr posting(std::fopen(path.c_str(), "rbe"));
    if (!posting)
        return 0;
    HeaderList headers;
    if (!LoadMessageHeaders(posting.get(), &headers))
        return 0;
    if (headers.empty())
        return WriteDeadLetter(path, "Posting has no header", server, nullptr) ? 1 : 0;

    // The loop marks of the lists a posting went through: checked before the
    // header script and kept out of its reach, so no script can let a
    // posting pass the same list twice.
    HeaderList marks;
    for (HeaderLine& field : headers) {
        if (!HeaderMatches(field.Text, kLoopMark))
            continue;
        size_t colon = field.Text.find(':');
        if (mv::ascii::equalsNoCase(firstAddress(std::string_view(field.Text).substr(colon + 1)),
                                    listAddress)) {
            WriteDeadLetter(path, "Mail loop detected when processing mailing list", server,
                            nullptr);
            return 1;
        }
        marks.push_back(field);
    }
    RemoveHeaders(headers, kLoopMark);

    bool aborted = false;
    char abortAddress[2048];
    HeaderScriptEnd end =
        HeaderScriptInterpreter(headers, context->HeaderScript, context->Trusted != 0, &aborted,
                                abortAddress, sizeof abortAddress);
    RemoveHeaders(headers, kLoopMark);
    headers.insert(headers.end(), marks.begin(), marks.end());
    AppendHeader(headers, kLoopMark, listAddress);
    if (end == HeaderScriptEnd::JumpLimit)
        LogError(server, "ErrorGeneral", 0,
                 {"The header script of the mail list " + context->Name + " was ended after " +
                  std::to_string(kMaxScriptJumps) + " jumps."});
    if (aborted)
        return sendAbortNotice(context, path, abortAddress, requestAddress, returnPath);

    if (context->ReplyToList == 1 || context->ReplyToList == 2) {
        if (context->ReplyToList == 2)
            RemoveHeaders(headers, "Reply-To:");
        if (FindHeader(headers, "Reply-To:", 1) == nullptr)
            AppendHeader(headers, "Reply-To:", MakeListReplyAddress(context));
    }
    if (context->BounceAction == 1) {
        if (std::optional<std::string_view> from = GetHeaderValue(headers, "From:", 1)) {
            std::string address = firstAddress(*from);
            if (!address.empty())
                returnPath = address;
        }
    }
    bool text = true;
    if (std::optional<std::string_view> type = GetHeaderValue(headers, "Content-type:", 1))
        text = mv::ascii::startsWithNoCase(*type, "text/plain");
    while (FindHeader(headers, "Sender:", 1) != nullptr)
        RewriteHeader(headers, "Sender:", "Original-sender: %v\n");
    for (int n = 1;; ++n) {
        std::optional<std::string_view> sender = GetHeaderValue(headers, "Original-sender:", n);
        if (!sender) {
            if (FindHeader(headers, "Original-sender:", n) == nullptr)
                break;
            continue;
        }
        if (mv::ascii::equalsNoCase(firstAddress(*sender), requestAddress))
            return WriteDeadLetter(path, "Mail loop detected when processing mailing list", server,
                                   nullptr)
                       ? 1
                       : 0;
    }

    HANDLE temp = OpenTempFile("LST");
    if (temp == INVALID_HANDLE_VALUE)
        return 0;
    FdCloser body{BK_FD_FROM_HANDLE(temp)};
    {
        CrlfWriter out(body.fd);
        std::string baseDirectory;
        if (context->Trusted == 0)
            baseDirectory = BuildListDirectory(server, SpoolPaths.Lists, context->Domain.c_str(),
                                               context->Name.c_str());
        const char* base = baseDirectory.empty() ? nullptr : baseDirectory.c_str();
        if (text)
            AgentListServices.ExpandDirectives(orNull(context->MessageHeaderDirectives),
                                               listAddress.c_str(), base, out);
        if (!copyBody(posting.get(), out))
            return 0;
        if (text)
            AgentListServices.ExpandDirectives(orNull(context->MessageFooterDirectives),
                                               listAddress.c_str(), base, out);
        out.write(".\n");
        if (!out.flush())
            return 0;
    }
    if (::lseek(body.fd, 0, SEEK_SET) != 0)
        return 0;

    size_t members = 0;
    if (!countMembers(context->List, &members)) {
        noteRefusedMembers(server, context, GetLastError());
        return 0;
    }
    noteRefusedMembers(server, context, 0);
    if (members == 0)
        return 3; // distributed to nobody
    std::string leading = HeaderListToText(headers);
    headers.clear();
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    // The posting goes only once this message is published: after a kill
    // it is expanded again, and the expansion a kill left unpublished is
    // removed by this program's start, never published by another's.
    info.Flags = StuffedOutput | BodyFileStuffed | OwnRecovery;
    info.Directory = SpoolPaths.Incoming;
    info.MailingList = context->List;
    info.Sender = requestAddress.c_str();
    info.DateHeaderName = NEW_MAIL_OMIT_HEADER;
    info.MessageIdHeaderName = NEW_MAIL_OMIT_HEADER;
    info.LeadingHeaders = leading.c_str();
    info.ReturnPath = returnPath.c_str();
    info.BodyFile = body.fd;
    return CreateNewMailMessage(&info) ? 3 : 0;
}

} // namespace outbearer
