// ENVELOPE: the header fields of a message (or an embedded one) as IMAP4 wants them.
#include <algorithm>
#include <cstring>
#include <optional>
#include <strings.h>
#include <unistd.h>
#include <vector>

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
// holding a bare address: that one names the address ("a@b (Ann)"). An
// element ends at a comma, or at the colon and semicolon of a group.
std::string dropComments(const std::string& text) {
    std::string out;
    bool angle = false;  // inside <...>
    bool angled = false; // the element has a <...>
    auto endsElement = [](char c) { return c == ',' || c == ';' || c == ':'; };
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
            if (!angle && !angled &&
                (next == text.size() || text[next] == ',' || text[next] == ';')) {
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
        } else if (!angle && endsElement(c)) {
            angled = false;
        }
        out += c;
        ++i;
    }
    return out;
}

// One member of an address field as ENVELOPE lists it: an address, or the
// markers around a group's members (start: the group's name as the local
// part and no domain; end: nothing at all).
struct EnvelopeAddress {
    enum Role { Address, GroupStart, GroupEnd } Kind = Address;
    std::optional<std::string> Name, Route, Local, Domain;
};

std::optional<std::string> copyOf(const char* text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

const EnvelopeAddress kGroupEnd{EnvelopeAddress::GroupEnd, {}, {}, {}, {}};

// The end of the quoted string, comment or <...> that opens at `at`, or at + 1.
size_t skipToken(const std::string& text, size_t at) {
    char c = text[at];
    if (c == '(')
        return commentEnd(text, at);
    if (c == '"' || c == '<') {
        char close = c == '"' ? '"' : '>';
        for (++at; at < text.size() && text[at] != close; ++at)
            if (text[at] == '\\')
                ++at;
        return std::min(at + 1, text.size());
    }
    return at + (c == '\\' ? 2 : 1);
}

// A group's name: its phrase with quotes undone and white space runs made
// one blank.
std::string phraseText(const std::string& phrase) {
    std::string out;
    bool blank = false;
    for (size_t i = 0; i < phrase.size(); ++i) {
        char c = phrase[i];
        if (isBlank(c)) {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        if (c == '"') {
            for (++i; i < phrase.size() && phrase[i] != '"'; ++i) {
                if (phrase[i] == '\\' && i + 1 < phrase.size())
                    ++i;
                out += phrase[i];
            }
            continue;
        }
        out += c;
    }
    return out;
}

// One address element (no group syntax): a source route in its <...>
// ("<@a,@b:user@domain>") is taken out and kept, the rest parsed.
void addElement(const std::string& element, std::vector<EnvelopeAddress>* out) {
    std::string text = element;
    std::optional<std::string> route;
    for (size_t at = 0; at < text.size(); at = skipToken(text, at)) {
        if (text[at] != '<')
            continue;
        size_t from = at + 1;
        while (from < text.size() && isBlank(text[from]))
            ++from;
        size_t colon = text.find_first_of(":>", from);
        if (from < text.size() && text[from] == '@' && colon != std::string::npos &&
            text[colon] == ':') {
            std::string adl;
            for (size_t i = from; i < colon; ++i)
                if (!isBlank(text[i]))
                    adl += text[i];
            route = adl;
            text.erase(at + 1, colon + 1 - (at + 1));
        }
        break;
    }
    AddressRecord* list = ParseAddressList(text.c_str());
    for (AddressRecord* a = list; a != nullptr; a = a->Next) {
        if (a->LocalPart == nullptr)
            continue;
        EnvelopeAddress address;
        address.Name = copyOf(a->DisplayName);
        address.Route = route;
        address.Local = copyOf(a->LocalPart);
        address.Domain = copyOf(a->Domain);
        out->push_back(std::move(address));
    }
    FreeAddressList(list);
}

// The members of a field value, comments dropped: addresses, and groups
// ("name: member, member;") as their start marker, members and end marker.
std::vector<EnvelopeAddress> parseAddresses(const std::string& value) {
    std::string text = dropComments(trimmedValue(value));
    std::vector<EnvelopeAddress> out;
    bool inGroup = false;
    size_t start = 0;
    auto element = [&](size_t end) { addElement(text.substr(start, end - start), &out); };
    for (size_t at = 0; at < text.size();) {
        char c = text[at];
        if (c == ':' && !inGroup) {
            EnvelopeAddress marker;
            marker.Kind = EnvelopeAddress::GroupStart;
            marker.Local = phraseText(text.substr(start, at - start));
            out.push_back(std::move(marker));
            inGroup = true;
            start = ++at;
        } else if (c == ',' || c == ';') {
            element(at);
            if (c == ';' && inGroup) {
                out.push_back(kGroupEnd);
                inGroup = false;
            }
            start = ++at;
        } else {
            at = skipToken(text, at);
        }
    }
    element(text.size());
    if (inGroup) // a group left open at the field's end
        out.push_back(kGroupEnd);
    return out;
}

void appendOptional(ResponseBuffer& response, const std::optional<std::string>& text,
                    char terminator) {
    AppendImapString(response, text ? text->c_str() : nullptr, terminator);
}

// "NIL " for a list without members, else the parenthesised members and a blank.
void writeAddresses(ResponseBuffer& response, const std::vector<EnvelopeAddress>& list) {
    if (list.empty()) {
        AppendResponseText(response, "NIL ");
        return;
    }
    AppendResponseText(response, "(");
    for (const EnvelopeAddress& a : list) {
        AppendResponseText(response, "(");
        appendOptional(response, a.Name, ' ');
        appendOptional(response, a.Route, ' ');
        appendOptional(response, a.Local, ' ');
        appendOptional(response, a.Domain, '\0');
        AppendResponseText(response, ")");
    }
    AppendResponseText(response, ") ");
}

} // namespace

std::string AddressSearchText(const std::string& value) {
    std::string out;
    bool opened = false; // right after a group's "name:"
    for (const EnvelopeAddress& a : parseAddresses(value)) {
        if (a.Kind == EnvelopeAddress::GroupEnd) {
            out += ";";
            opened = false;
            continue;
        }
        out += opened ? " " : out.empty() ? "" : ", ";
        opened = a.Kind == EnvelopeAddress::GroupStart;
        if (opened) {
            out += *a.Local + ":";
            continue;
        }
        std::string address = a.Route ? *a.Route + ":" + *a.Local : *a.Local;
        if (a.Domain)
            address += "@" + *a.Domain;
        out += a.Name ? *a.Name + " <" + address + ">" : address;
    }
    return out.empty() ? trimmedValue(value) : out;
}

void WriteEnvelope(ResponseBuffer& response, int fd, uint64_t start, uint64_t end) {
    Envelope envelope;
    const Field addressFields[] = {From, Sender, ReplyTo, To, Cc, Bcc};
    std::vector<EnvelopeAddress> addresses[kFields];
    if (fd < 0 || !readEnvelope(fd, start, end, &envelope)) {
        envelope = Envelope();
    } else {
        for (Field field : addressFields)
            if (envelope.Present[field])
                addresses[field] = parseAddresses(envelope.Values[field]);
        // Sender and Reply-To absent or without a member are From's; a
        // message without Message-ID has none (NIL), never an id that other
        // such messages share.
        for (Field copy : {Sender, ReplyTo})
            if (addresses[copy].empty())
                addresses[copy] = addresses[From];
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
    for (Field field : addressFields)
        writeAddresses(response, addresses[field]);
    string(InReplyTo);
    if (!envelope.Present[MessageId])
        AppendResponseText(response, "NIL");
    else
        AppendImapString(response, trimmedValue(envelope.Values[MessageId]), '\0');
    AppendResponseText(response, ") ");
}

} // namespace foldergate
