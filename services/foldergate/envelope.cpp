// ENVELOPE: the header fields of a message (or an embedded one) as IMAP4 wants them.
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "basekit.h"
#include "services/foldergate/fetch.h"

namespace foldergate {

namespace {

// In the order they are tested.
enum Field { From, To, Cc, ReplyTo, Subject, Sender, Date, Bcc, InReplyTo, MessageId, kFields };
const char* const kNames[kFields] = {"From:",   "To:",   "Cc:",  "Reply-To:",    "Subject:",
                                     "Sender:", "Date:", "Bcc:", "In-Reply-To:", "Message-ID:"};

struct Envelope {
    bool Present[kFields] = {};
    std::string Values[kFields];
};

void take(Envelope& envelope, const std::string& line) {
    for (int f = 0; f < kFields; ++f) {
        size_t length = std::strlen(kNames[f]);
        if (line.size() >= length && strncasecmp(line.c_str(), kNames[f], length) == 0) {
            size_t at = length;
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
                ++at;
            envelope.Values[f] = line.substr(at);
            envelope.Present[f] = true;
            return;
        }
    }
}

// Reads the header's logical lines from [start, end): false when it has no
// end (neither a blank line nor the terminating line).
bool readEnvelope(int fd, uint64_t start, uint64_t end, Envelope* envelope) {
    MessageWindow window(fd, end);
    uint64_t pos = start;
    std::string logical;
    bool any = false;
    for (;;) {
        // One physical line, up to kFieldKeep bytes of it.
        std::string line;
        bool ended = false;
        while (pos < end) {
            size_t available = 0;
            const char* bytes = window.Read(pos, kWindowSize, &available);
            if (bytes == nullptr)
                return false;
            const void* lf = std::memchr(bytes, '\n', available);
            size_t take = lf == nullptr
                              ? available
                              : static_cast<size_t>(static_cast<const char*>(lf) - bytes) + 1;
            if (line.size() < kFieldKeep)
                line.append(bytes, std::min(take, kFieldKeep - line.size()));
            pos += take;
            if (lf != nullptr) {
                ended = true;
                break;
            }
        }
        if (!ended)
            return false; // the file ended inside the header
        bool blank = line == "\r\n" || line == "\n";
        bool terminating = line == ".\r\n"; // a message without a body
        if (blank || terminating) {
            if (any)
                take(*envelope, logical);
            return true;
        }
        if (any && (line[0] == ' ' || line[0] == '\t' || line[0] == '\v' || line[0] == '\f')) {
            if (logical.size() < kFieldKeep)
                logical += line;
            continue;
        }
        if (any)
            take(*envelope, logical);
        // Continuations keep their line breaks; the last one goes with the value.
        logical = line;
        any = true;
    }
}

// A value unfolded, without its final line end.
std::string trimmedValue(const std::string& value) {
    std::string out = UnfoldField(value);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n'))
        out.pop_back();
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the comment that opens at `at` (nested; a backslash quotes).
size_t commentEnd(const std::string& text, size_t at) {
    int depth = 0;
    for (; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '(')
            ++depth;
        else if (text[at] == ')' && --depth == 0)
            return at + 1;
    }
    return text.size();
}

// An address list with its comments dropped wherever they stand (in the
// address, around the "@", in a phrase), save one that ends an element
// holding a bare address: that one names the address ("a@b (Ann)").
std::string dropComments(const std::string& text) {
    std::string out;
    bool angle = false;  // inside <...>
    bool angled = false; // the element has a <...>
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            size_t end = i + 1;
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        if (c == '\\') {
            out.append(text, i, 2);
            i += 2;
            continue;
        }
        if (c == '(') {
            size_t end = commentEnd(text, i);
            size_t next = end;
            while (next < text.size() && isBlank(text[next]))
                ++next;
            if (!angle && !angled && (next == text.size() || text[next] == ',')) {
                out.append(text, i, end - i);
            } else {
                // Comment text is white space to the grammar: one blank at most.
                if (!out.empty() && !isBlank(out.back()))
                    out += ' ';
                while (end < text.size() && isBlank(text[end]))
                    ++end;
            }
            i = end;
            continue;
        }
        if (c == '<') {
            angle = angled = true;
        } else if (c == '>') {
            angle = false;
        } else if (c == ',' && !angle) {
            angled = false;
        }
        out += c;
        ++i;
    }
    return out;
}

// The addresses of a field value, comments dropped; nullptr when none.
AddressRecord* parseAddresses(const std::string& value) {
    std::string text = dropComments(trimmedValue(value));
    return ParseAddressList(text.c_str());
}

void writeAddresses(ResponseBuffer& response, const Envelope& envelope, Field field) {
    if (!envelope.Present[field] || envelope.Values[field].empty()) {
        AppendResponseText(response, "NIL ");
        return;
    }
    AddressRecord* list = parseAddresses(envelope.Values[field]);
    bool any = false;
    for (AddressRecord* a = list; a != nullptr; a = a->Next) {
        if (a->LocalPart == nullptr)
            continue;
        AppendResponseText(response, any ? "(" : "((");
        any = true;
        AppendImapString(response, a->DisplayName, ' ');
        AppendResponseText(response, "NIL ");
        AppendImapString(response, a->LocalPart, ' ');
        AppendImapString(response, a->Domain, '\0');
        AppendResponseText(response, ")");
    }
    FreeAddressList(list);
    AppendResponseText(response, any ? ") " : "NIL ");
}

} // namespace

std::string AddressSearchText(const std::string& value) {
    AddressRecord* list = parseAddresses(value);
    std::string out;
    for (AddressRecord* a = list; a != nullptr; a = a->Next) {
        if (a->LocalPart == nullptr)
            continue;
        if (!out.empty())
            out += ", ";
        std::string address = a->LocalPart;
        if (a->Domain != nullptr)
            address += std::string("@") + a->Domain;
        out += a->DisplayName != nullptr ? std::string(a->DisplayName) + " <" + address + ">"
                                         : address;
    }
    FreeAddressList(list);
    return out.empty() ? trimmedValue(value) : out;
}

void WriteEnvelope(ResponseBuffer& response, int fd, uint64_t start, uint64_t end) {
    Envelope envelope;
    if (fd < 0 || !readEnvelope(fd, start, end, &envelope))
        envelope = Envelope();
    else {
        // Defaults once the header has ended; a message without Message-ID
        // has none (NIL), never an id that other such messages share.
        if (!envelope.Present[From]) {
            envelope.Present[From] = true;
            envelope.Values[From].clear();
        }
        for (Field copy : {Sender, ReplyTo})
            if (!envelope.Present[copy]) {
                envelope.Present[copy] = true;
                envelope.Values[copy] = envelope.Values[From];
            }
    }
    auto string = [&](Field field) {
        if (!envelope.Present[field]) {
            AppendResponseText(response, "NIL ");
            return;
        }
        AppendImapString(response, trimmedValue(envelope.Values[field]), ' ');
    };
    AppendResponseText(response, "(");
    string(Date);
    string(Subject);
    for (Field field : {From, Sender, ReplyTo, To, Cc, Bcc})
        writeAddresses(response, envelope, field);
    string(InReplyTo);
    if (!envelope.Present[MessageId])
        AppendResponseText(response, "NIL");
    else
        AppendImapString(response, trimmedValue(envelope.Values[MessageId]), '\0');
    AppendResponseText(response, ") ");
}

} // namespace foldergate
