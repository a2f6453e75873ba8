// Mail the list server sends: Journals, confirmations, notices and the
// welcome, goodbye and help messages, all marked as automatic replies.
#include "services/outbearer/lists/lists.h"

#include <unistd.h>

#include "basekit.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"
#include "services/outbearer/crlf_writer.h"

namespace outbearer {

void AppendStuffed(std::string& body, std::string_view text) {
    bool lineStart = body.empty() || body.back() == '\n';
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r')
            continue; // line ends are made here
        if (lineStart && c == '.')
            body += '.';
        if (c == '\n') {
            body += "\r\n";
            lineStart = true;
            continue;
        }
        body += c;
        lineStart = false;
    }
}

namespace {

BOOL queue(const char* to, const char* from, const char* subject, const char* returnPath,
           const std::string* stuffedBody, int bodyFile) {
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    // The agent's own notice: its start publishes what a kill left (an
    // answer is not always made again: a JOIN applied welcomes no more).
    info.Flags = StuffedOutput | (stuffedBody != nullptr ? BodyTextStuffed : BodyFileStuffed) |
                 OwnNotice;
    info.Directory = SpoolPaths.Incoming;
    info.To = to;
    info.From = from;
    info.Subject = subject;
    info.ReturnPath = returnPath;
    // Nothing automatic answers this: the list server never talks to itself.
    info.TrailingHeaders = "Auto-Submitted: auto-replied\r\n";
    std::string body;
    if (stuffedBody != nullptr) {
        body = *stuffedBody;
        if (!body.empty() && body.back() != '\n')
            body += "\r\n";
        body += ".\r\n";
        info.BodyText = body.c_str();
    }
    info.BodyFile = bodyFile;
    return CreateNewMailMessage(&info);
}

} // namespace

BOOL QueueListMail(ServerHandle*, const char* to, const char* from, const char* subject,
                   const char* returnPath, const std::string& stuffedBody) {
    return queue(to, from, subject, returnPath, &stuffedBody, -1);
}

BOOL SendInterpretedMessageDirectives(ServerHandle*, const char*, const char* to, const char* from,
                                      const char* returnPath, const char* subject,
                                      const char* baseDirectory, const char* directives) {
    if (to == nullptr || to[0] == '\0' || from == nullptr || from[0] == '\0')
        return FALSE;
    HANDLE file = OpenTempFile("LST");
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    int fd = BK_FD_FROM_HANDLE(file);
    bool written = false;
    {
        CrlfWriter out(fd);
        AgentListServices.ExpandDirectives(directives, to, baseDirectory, out);
        out.write(".\n");
        written = out.flush();
    }
    BOOL ok = FALSE;
    if (!written)
        SetLastError(ERROR_WRITE_FAULT);
    else if (::lseek(fd, 0, SEEK_SET) == 0)
        ok = queue(to, from, subject, returnPath, nullptr, fd);
    DWORD error = GetLastError();
    ::close(fd);
    SetLastError(error);
    return ok;
}

} // namespace outbearer
