// Mail the list server sends: Journals, confirmations, notices and the
// welcome, goodbye and help messages, all marked as automatic replies.
#include "services/outbearer/lists/lists.h"

#include <cstring>
#include <ctime>
#include <strings.h>

#include "postkit_spool.h"

namespace outbearer {

namespace {

// What the directive expansion does until the shared expander is in: the
// text with %ADDRESS and %% replaced, %TIME and %DATE as the C locale's.
std::string expandDirectivesText(const char* text, const char* address) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        auto word = [&](const char* w) { return strncasecmp(p, w, std::strlen(w)) == 0; };
        if (word("%%")) {
            out += '%';
            ++p;
        } else if (word("%ADDRESS")) {
            out += address != nullptr ? address : "";
            p += 7;
        } else if (word("%TIME") || word("%DATE")) {
            bool time = word("%TIME");
            char buffer[261] = "";
            time_t t = ::time(nullptr);
            struct tm local {};
            if (localtime_r(&t, &local) != nullptr)
                std::strftime(buffer, sizeof buffer, time ? "%X" : "%x", &local);
            out += buffer;
            p += 4;
        } else {
            out += *p;
        }
    }
    return out;
}

} // namespace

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

BOOL QueueListMail(ServerHandle* server, const char* to, const char* from, const char* subject,
                   const char* returnPath, const std::string& stuffedBody) {
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    info.Flags = StuffedOutput | BodyTextStuffed;
    info.Directory = SpoolPaths.Incoming;
    info.To = to;
    info.From = from;
    info.Subject = subject;
    info.ReturnPath = returnPath;
    // Nothing automatic answers this: the list server never talks to itself.
    info.TrailingHeaders = "Auto-Submitted: auto-replied\r\n";
    std::string body = stuffedBody;
    if (!body.empty() && body.back() != '\n')
        body += "\r\n";
    body += ".\r\n";
    info.BodyText = body.c_str();
    info.BodyFile = -1;
    (void)server;
    return CreateNewMailMessage(&info);
}

BOOL SendInterpretedMessageDirectives(ServerHandle* server, const char* domain, const char* to,
                                      const char* from, const char* returnPath, const char* subject,
                                      const char* baseDirectory, const char* directives) {
    if (to == nullptr || to[0] == '\0' || from == nullptr || from[0] == '\0')
        return FALSE;
    (void)domain;
    (void)baseDirectory;
    std::string body;
    AppendStuffed(body, expandDirectivesText(directives != nullptr ? directives : "", to));
    return QueueListMail(server, to, from, subject, returnPath, body);
}

} // namespace outbearer
