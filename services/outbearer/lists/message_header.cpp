// The header fields of a spooled message for the list server's checks, read
// with the agent's one reader of header lines.
#include "services/outbearer/lists/lists.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "basekit.h"
#include "postkit_spool.h"
#include "services/outbearer/message_text.h"

namespace outbearer {

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20; // fields past this much header are not kept

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

void addField(std::vector<HeaderField>* fields, const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return;
    std::string name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos)
        return;
    fields->push_back({name, trim(line.substr(colon + 1))});
}

} // namespace

BOOL ReadMessageHeader(const std::string& path, std::vector<HeaderField>* fields,
                       std::string* topReceived) {
    fields->clear();
    if (topReceived != nullptr)
        topReceived->clear();
    bool receivedSeen = false;
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    size_t kept = 0;
    bool ok = ReadHeaderLines(file, [&](std::string& line) {
        kept += line.size();
        if (kept > kMaxHeaderBytes)
            return;
        if (topReceived != nullptr && !receivedSeen &&
            strncasecmp(line.c_str(), "Received:", 9) == 0) {
            *topReceived = line;
            receivedSeen = true;
        }
        std::erase(line, '\n'); // a continuation keeps its blanks: unfolded
        addField(fields, line);
    });
    DWORD error = ok ? 0 : Win32FromErrno(errno != 0 ? errno : EIO);
    std::fclose(file);
    if (!ok) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Intakegate's trace field: "Received: from HELO (NAME [ADDRESS]) by HOST",
// then a line " (Tellane Intakegate VERSION) with ...". The client picks HELO
// and NAME, so they may hold brackets of their own; only HOST, ours, follows
// the address, so the last "]) by " of the first line is the one it wrote.
std::string ReceivingClient(const std::string& topReceived) {
    constexpr std::string_view kFrom = "Received: from ", kWriter = " (Tellane Intakegate ",
                               kBy = "]) by ";
    std::string_view field = topReceived;
    size_t end = field.find('\n');
    if (end == std::string_view::npos || field.substr(0, kFrom.size()) != kFrom ||
        field.substr(end + 1, kWriter.size()) != kWriter)
        return "";
    std::string_view first = field.substr(0, end);
    size_t by = first.rfind(kBy);
    if (by == std::string_view::npos)
        return "";
    std::string_view host = first.substr(by + kBy.size());
    size_t open = first.rfind('[', by);
    if (host.empty() || host.find_first_of(" \t") != std::string_view::npos ||
        open == std::string_view::npos || by - open - 1 >= INET6_ADDRSTRLEN)
        return "";
    std::string literal(first.substr(open + 1, by - open - 1));
    unsigned char bytes[16] = {};
    char text[INET6_ADDRSTRLEN] = "";
    if (inet_pton(AF_INET, literal.c_str(), bytes) == 1)
        return inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr ? text : "";
    if (inet_pton(AF_INET6, literal.c_str(), bytes) != 1)
        return "";
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0)
        return inet_ntop(AF_INET, bytes + 12, text, sizeof text) != nullptr ? text : "";
    // One host holds a /64 of addresses: all of them are one client.
    std::memset(bytes + 8, 0, 8);
    return inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr ? std::string(text) + "/64"
                                                                    : "";
}

const std::string* FindHeaderField(const std::vector<HeaderField>& fields, const char* name,
                                   bool last) {
    const std::string* found = nullptr;
    for (const HeaderField& f : fields) {
        if (strcasecmp(f.Name.c_str(), name) == 0) {
            found = &f.Value;
            if (!last)
                break;
        }
    }
    return found;
}

std::string FirstAddress(const std::string& value, std::string* displayName) {
    char address[RCP_ADDRESS_SIZE] = "";
    char name[128] = "";
    ParseFirstAddress(value.c_str(), address, sizeof address, name, sizeof name);
    if (displayName != nullptr)
        *displayName = name;
    return address;
}

bool IsUsableAddress(const std::string& address) {
    const char* text = address.c_str();
    if (address.empty() || std::strlen(text) != address.size() ||
        !IsAddressWithinLimits(text, static_cast<DWORD>(address.size())))
        return false;
    // A bare local part is one of the default domain.
    const char* at = SkipLocalPart(text);
    if (at == text || (*at == '@' && at[1] == '\0'))
        return false;
    return *SkipWhiteSpace(SkipAddress(text)) == '\0';
}

} // namespace outbearer
