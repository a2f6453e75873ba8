// Address rewriting of mail that comes straight from a client: From,
// Reply-to, To and Cc addresses without a domain, or with one of the
// server's own address literals, get the local domain and the mailbox's
// full name.
#include "services/intakegate/intakegate.h"

#include "basekit.h"
#include "cofferhub.h"
#include "realmhub.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace intakegate {

namespace {

// The comparison ignores case, so "to:" matches "To:". at must not pass text.size(), or the
// unsigned subtraction wraps round to a huge length; the loop in headerLines keeps it below.
bool startsWithName(const std::string& text, size_t at, const char* name) {
    size_t n = std::strlen(name);
    return text.size() - at >= n && strncasecmp(text.c_str() + at, name, n) == 0;
}

// Where each header line of name starts, with the end of its continuation lines.
std::vector<std::pair<size_t, size_t>> headerLines(const std::string& header, const char* name) {
    std::vector<std::pair<size_t, size_t>> lines;
    for (size_t at = 0; at < header.size();) {
        size_t end = at;
        for (;;) {
            size_t lf = header.find('\n', end);
            end = lf == std::string::npos ? header.size() : lf + 1;
            // A space or tab after a line break continues the same header line. In "To: a@b,\r\n
            // c@d\r\nCc: e\r\n" the first break gives end 10, where a space stands, and the second
            // gives 16, where "C" stands, so the pair is (0, 16).
            if (end >= header.size() || (header[end] != ' ' && header[end] != '\t'))
                break;
        }
        if (startsWithName(header, at, name))
            lines.emplace_back(at, end);
        at = end;
    }
    return lines;
}

// A mailbox that does not open and a name that cannot be read both give an empty string, which
// formatAddress turns into a bare address.
std::string fullNameOf(ServerHandle* server, const char* local, const std::string& domain) {
    MailboxHandle* mailbox = OpenMailbox(server, local, domain.c_str());
    if (mailbox == nullptr)
        return "";
    char name[MV_FULL_NAME_SIZE - 1] = {};
    DWORD size = sizeof name;
    if (!GetMailboxProperty(mailbox, "FullName", name, &size, nullptr))
        name[0] = '\0';
    name[sizeof name - 1] = '\0';
    CloseMailbox(mailbox);
    return name;
}

// Mode 1 puts the full name in front as a quoted string, and the other mode puts it behind as a
// comment in parentheses. Without a usable name both give the plain address.
std::string formatAddress(ServerHandle* server, int mode, const char* local,
                          const std::string& domain) {
    char quoted[MV_ALIAS_SIZE] = {};
    QuoteLocalPart(local, quoted, sizeof quoted);
    std::string address = std::string(quoted) + "@" + domain;
    std::string full = fullNameOf(server, local, domain);
    if (full.empty() || !IsCleanText(full.c_str()))
        return address;
    if (mode == 1) {
        // A quote or backslash inside the name would break the quoted string, so Ann "Z" Lee
        // becomes "Ann _Z_ Lee" in front of the address.
        for (char& c : full)
            if (c == '\\' || c == '"')
                c = '_';
        return "\"" + full + "\" <" + address + ">";
    }
    for (char& c : full)
        if (c == '(' || c == ')')
            c = '_';
    return address + " (" + full + ")";
}

// The domain an address literal of one of this machine's addresses stands
// for; empty when the literal is not one of them.
std::string literalDomain(ServerHandle* server, const std::string& literal) {
    std::string inside = literal.substr(
        1, literal.find(']') == std::string::npos ? std::string::npos : literal.find(']') - 1);
    while (!inside.empty() && std::isspace(static_cast<unsigned char>(inside.front())))
        inside.erase(0, 1);
    while (!inside.empty() && std::isspace(static_cast<unsigned char>(inside.back())))
        inside.pop_back();
    char* addresses = GetIpAddressList(GetLocalMachineKey(server));
    bool own = false;
    // The list is a run of NUL-terminated strings closed by an empty one. An empty literal "[]"
    // therefore matches no entry.
    for (const char* p = addresses; p != nullptr && *p != '\0'; p += std::strlen(p) + 1)
        own = own || strcasecmp(p, inside.c_str()) == 0;
    if (addresses != nullptr)
        GlobalFree(addresses);
    if (!own)
        return "";
    char domain[MV_DOMAIN_NAME_SIZE] = {};
    if (!GetDomainFromAddress(server, inside.c_str(), domain, sizeof domain))
        GetDefaultDomainName(server, domain, sizeof domain);
    return domain;
}

} // namespace

// Edits header in place and merges the lines called name into one at the end. name must include
// its colon, since the new line is name, a space and the addresses. header must hold complete
// lines without the closing blank line, or the appended line lands in the wrong place.
void RewriteAddressHeader(ServerHandle* server, int mode, std::string& header, const char* name,
                          const char* localDomain) {
    if (mode != 1 && mode != 2)
        return;
    auto lines = headerLines(header, name);
    if (lines.empty())
        return;
    std::string values;
    size_t nameLength = std::strlen(name);
    for (const auto& [start, end] : lines) {
        if (!values.empty())
            values += ",";
        values += header.substr(start + nameLength, end - start - nameLength);
    }
    AddressRecord* list = ParseAddressList(values.c_str());
    if (list == nullptr)
        return;
    std::vector<std::string> texts;
    bool changed = false;
    for (AddressRecord* record = list; record != nullptr; record = record->Next) {
        std::string text = record->RawText != nullptr ? record->RawText : "";
        if (record->LocalPart != nullptr && *record->LocalPart != '\0') {
            const char* domain = record->Domain != nullptr ? record->Domain : "";
            std::string target;
            // A missing domain and a literal of this machine give a target; with another domain or
            // a foreign literal target stays empty and the raw text is kept.
            if (*domain == '\0')
                target = localDomain;
            else if (*domain == '[')
                target = literalDomain(server, domain);
            if (!target.empty()) {
                text = formatAddress(server, mode, record->LocalPart, target);
                changed = true;
            }
        }
        if (!text.empty())
            texts.push_back(text);
    }
    FreeAddressList(list);
    // With no address changed, the header keeps its original order, folding and separate lines.
    if (!changed)
        return;
    // Erasing from the last line to the first keeps the remaining offsets valid.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        header.erase(it->first, it->second - it->first);
    // One new line, folded before an address that would pass 80 characters.
    std::string line = name;
    size_t lineStart = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string piece = " " + texts[i] + (i + 1 < texts.size() ? "," : "");
        // lineStart is where the current physical line begins. With 44 characters written, a piece
        // of 36 still fits at 80, while one of 37 goes to a new line. The first address stays
        // beside the name however long it is.
        if (i > 0 && line.size() - lineStart + piece.size() > 80) {
            line += "\r\n ";
            lineStart = line.size() - 1;
        }
        line += piece;
    }
    header += line + "\r\n";
}

} // namespace intakegate
