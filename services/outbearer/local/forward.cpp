// Forwarding: a new message in incoming that carries a held message whole
// under a block of Resent- header lines, with loop detection.
#include "services/outbearer/local/autoreply.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/queue/records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "basekit.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

bool hasLineBreak(const char* text) {
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// Whether a Resent-From value names the address: the whole address, written
// first and followed by nothing, a blank or a comment, or as the value's
// first address in any form ("Bob <bob@d.test>"). A longer address that
// merely begins with it ("bob@d.testing") is another mailbox.
bool namesAddress(std::string_view value, const char* address) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    const size_t length = std::strlen(address);
    if (value.size() >= length && strncasecmp(value.data(), address, length) == 0 &&
        (value.size() == length ||
         (value[length] != '\0' && std::strchr(" \t\r\n(,;", value[length]) != nullptr)))
        return true;
    std::string text(value);
    char first[RCP_ADDRESS_SIZE] = "";
    ParseFirstAddress(text.c_str(), first, sizeof first, nullptr, 0);
    return first[0] != '\0' && strcasecmp(first, address) == 0;
}

// The header of the open file: every line up to the empty one (which is
// consumed, not kept), or up to the end-of-data line of the stored form
// (left for the body, so the new message ends as the stored one does).
// body is the offset where the body starts. False on a read error.
bool readHeader(int fd, std::string& header, off_t& body, bool& loop, const char* resentFrom) {
    std::string data;
    char chunk[4096];
    size_t at = 0; // start of the next line in data
    const size_t keyLength = std::strlen("Resent-From:");
    for (;;) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                SetLastErrorFromErrno();
                return false;
            }
            if (n > 0) {
                data.append(chunk, static_cast<size_t>(n));
                continue;
            }
            header.append(data, at, std::string::npos); // the end of the file ends the header
            body = static_cast<off_t>(data.size());
            return true;
        }
        std::string_view line(data.data() + at, end + 1 - at);
        if (line == "\r\n") {
            body = static_cast<off_t>(end + 1);
            return true;
        }
        if (line == ".\r\n") {
            body = static_cast<off_t>(at);
            return true;
        }
        if (line.size() >= keyLength && strncasecmp(line.data(), "Resent-From:", keyLength) == 0 &&
            namesAddress(line.substr(keyLength), resentFrom))
            loop = true;
        header.append(line);
        at = end + 1;
    }
}

} // namespace

BOOL ForwardMessage(ServerHandle* server, const std::string& directory, const char* messageId,
                    const char* forwardTo, const char* resentFrom, const char* resentSender,
                    const char* returnPath, std::string* held) {
    if (held != nullptr)
        held->clear();
    if (messageId == nullptr || forwardTo == nullptr || forwardTo[0] == '\0' ||
        resentFrom == nullptr || resentFrom[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A line break would let a mailbox setting add header lines or recipients.
    if (hasLineBreak(forwardTo) || hasLineBreak(resentFrom) || hasLineBreak(resentSender)) {
        std::string shown = forwardTo;
        for (char& c : shown)
            if (c == '\r' || c == '\n')
                c = ' ';
        LogError(server, "ErrorGeneral", 0,
                 {"Message %1 was not forwarded to %2: an address holds a line break.\r\n",
                  messageId, shown});
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = BuildMessagePath(directory, messageId, 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    std::string header;
    off_t body = 0;
    bool loop = false;
    if (!readHeader(fd, header, body, loop, resentFrom)) {
        DWORD error = GetLastError();
        ::close(fd);
        SetLastError(error);
        return FALSE;
    }
    // The header goes on as a C string: a NUL read as a blank, as the agent's
    // header reader does, keeps the lines after it (and the empty line).
    std::replace(header.begin(), header.end(), '\0', ' ');
    if (loop) {
        ::close(fd);
        // No room for its record: tried again, as a forward that found none.
        if (WriteDeadLetter(path, "Mail loop detected when forwarding", server, nullptr))
            SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (::lseek(fd, body, SEEK_SET) < 0) {
        SetLastErrorFromErrno();
        ::close(fd);
        return FALSE;
    }
    std::string leading =
        std::string("Resent-To: ") + forwardTo + "\r\nResent-From: " + resentFrom + "\r\n";
    if (resentSender != nullptr && resentSender[0] != '\0')
        leading += std::string("Resent-Sender: ") + resentSender + "\r\n";

    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    // A forward a kill left unpublished and unrecorded is made again, and the
    // old one goes at this program's start; one recorded is published there.
    info.Flags = BodyFileStuffed | StuffedOutput | OwnRecovery |
                 (held != nullptr ? HoldRecipientFile : 0);
    char* recipientPath = nullptr;
    if (held != nullptr)
        info.RecipientFilePath = &recipientPath;
    info.Directory = SpoolPaths.Incoming;
    info.Bcc = forwardTo;
    info.DateHeaderName = "Resent-Date:";
    info.MessageIdHeaderName = "Resent-Message-Id:";
    info.LeadingHeaders = leading.c_str();
    info.TrailingHeaders = header.c_str();
    info.ReturnPath = returnPath != nullptr ? returnPath : "";
    info.BodyFile = fd;
    BOOL ok = CreateNewMailMessage(&info);
    DWORD error = GetLastError();
    ::close(fd);
    if (recipientPath != nullptr) {
        *held = WithExtension(recipientPath, SPOOL_OWN_HELD_EXTENSION);
        LocalFree(recipientPath);
    }
    SetLastError(error);
    return ok;
}

bool PublishHeldForward(const std::string& held) {
    // The files and their names are on disk: a rename a machine crash takes
    // back leaves the recorded ".RCW" to the start.
    return SpoolPublishFile(held.c_str(), WithExtension(held, "RCP").c_str()) != FALSE;
}

std::string HeldForwardId(const std::string& held) {
    std::string name = BaseName(held);
    return name.substr(0, name.rfind('.'));
}

} // namespace outbearer
