// Request arguments: the tag, the command name and one argument at a time.
#include "services/foldergate/request_reader.h"

#include <cstring>

namespace foldergate {

namespace {

// These texts carry neither tag nor line end. As string literals they stay valid for as long as a
// caller keeps the error pointer.
constexpr const char* kTooFew = "BAD too few arguments";
constexpr const char* kBadQuoted = "BAD illegal quoted string";
constexpr const char* kBadLiteral = "BAD illegal literal string";
constexpr const char* kBadAtom = "BAD illegal atom string";

// Printable ASCII without the blank, whatever the process locale says.
bool isGraph(char c) {
    return c >= 0x21 && c <= 0x7E;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

size_t skipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && text[at] == ' ')
        ++at;
    return at;
}

// Where the cursor goes after a token that ended at `at`.
size_t cursorAfter(const std::string& text, size_t at, bool specialStartsNext) {
    if (at >= text.size())
        return ImapRequest::npos;
    char c = text[at];
    // A run of blanks counts as one separator. If nothing but blanks is left, the result is npos,
    // so trailing blanks don't look like one more argument.
    if (c == ' ') {
        at = skipBlanks(text, at);
        return at >= text.size() ? ImapRequest::npos : at;
    }
    // After an atom or a literal, a special character may follow directly, as "(" does in
    // "FLAGS(". After a quoted string the caller passes false, and anything but a blank ends the
    // arguments.
    if (c == '\r' || c == '\n' || c == '\0' || !specialStartsNext)
        return ImapRequest::npos;
    return at;
}

const char* fail(ImapRequest& request, const char** error, const char* text) {
    // With the cursor at npos, a further NextArgument call reports too few arguments instead of
    // resuming in the middle of a broken token.
    request.Cursor = ImapRequest::npos;
    *error = text;
    return nullptr;
}

const char* keep(ImapRequest& request, std::string value, size_t* length) {
    // Arguments owns the bytes behind the returned pointer, so a pointer from NextArgument must
    // not be used after Reset clears the list. The length is handed out separately because a
    // literal may hold NUL bytes.
    request.Arguments.push_back(std::move(value));
    ++request.ArgumentCount;
    if (length != nullptr)
        *length = request.Arguments.back().size();
    return request.Arguments.back().c_str();
}

} // namespace

void ImapRequest::Reset(std::string text) {
    Text = std::move(text);
    // No argument can be read until SplitTagAndCommand has placed the cursor.
    Cursor = npos;
    ArgumentCount = 0;
    Tag.clear();
    Command.clear();
    Arguments.clear();
}

bool IsValidTag(const std::string& tag) {
    if (tag.empty() || tag.size() > kTagLimit)
        return false;
    for (char c : tag) {
        if (!isGraph(c))
            return false;
        // '*' and '+' begin the server's untagged and continuation lines, so a tag holding them
        // could make a reply ambiguous.
        switch (c) {
        case '(':
        case ')':
        case '{':
        case '%':
        case '*':
        case '"':
        case '\\':
        case '+':
            return false;
        default:
            break;
        }
    }
    return true;
}

std::string ReplyTag(const std::string& text) {
    // Without a blank the whole text is taken as the word. "a1 NOOP" gives "a1", while "(x NOOP"
    // gives "*", the untagged form.
    size_t blank = text.find(' ');
    std::string word = text.substr(0, blank);
    return IsValidTag(word) ? word : "*";
}

std::string Printable(const std::string& text) {
    std::string out = text.substr(0, kShownLimit);
    // Both tests are needed for 8-bit bytes: where char is signed they are below 0x20, where it is
    // unsigned they are above 0x7E.
    for (char& c : out)
        if (c < 0x20 || c > 0x7E)
            c = '?';
    if (text.size() > kShownLimit)
        out += "...";
    return out;
}

// On false, reply holds a complete line ready to send, and Tag and Command are left as they were.
// On true, the cursor stands at the first argument, or at npos if there is none.
bool SplitTagAndCommand(ImapRequest& request, std::string& reply) {
    const std::string& text = request.Text;
    request.Cursor = ImapRequest::npos;
    size_t blank = text.find(' ');
    if (blank == std::string::npos) {
        reply = "* BAD Null command (no tag)\r\n";
        return false;
    }
    std::string tag = text.substr(0, blank);
    if (!IsValidTag(tag)) {
        reply = "* BAD Invalid tag\r\n";
        return false;
    }
    size_t start = skipBlanks(text, blank);
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos)
        end = text.size();
    // Reached by "a1 " with nothing behind the blank, or with a line end right after it.
    if (end == start) {
        reply = tag + " BAD missing command\r\n";
        return false;
    }
    request.Tag = std::move(tag);
    request.Command = text.substr(start, end - start);
    // A tab may also end the command name. Any other end leaves the cursor at npos.
    if (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
        size_t next = skipBlanks(text, end + 1);
        request.Cursor = next < text.size() ? next : ImapRequest::npos;
    }
    return true;
}

// Returns one token per call: a quoted string, a literal, a single "(", ")" or "\", or an atom. A
// null result with an error set is a syntax failure or a missing argument; a null result without
// one is the end of the line. Passing length tells it that the caller can handle NUL bytes in a
// literal.
const char* NextArgument(ImapRequest& request, const char** error, size_t* length) {
    *error = nullptr;
    const std::string& text = request.Text;
    if (request.Cursor == ImapRequest::npos)
        return fail(request, error, kTooFew);
    size_t at = skipBlanks(text, request.Cursor);
    if (at >= text.size())
        return fail(request, error, kTooFew);
    char first = text[at];

    if (first == '"') {
        std::string value;
        size_t q = at + 1;
        for (;;) {
            if (q >= text.size())
                return fail(request, error, kBadQuoted);
            char c = text[q];
            if (c == '"')
                break;
            // Just the backslash and the quote can be escaped: "a\"b" yields a"b, and any other
            // escape is refused.
            if (c == '\\') {
                if (q + 1 < text.size() && (text[q + 1] == '\\' || text[q + 1] == '"')) {
                    value += text[q + 1];
                    q += 2;
                    continue;
                }
                return fail(request, error, kBadQuoted);
            }
            if (c == '\r' || c == '\n' || c == '\0')
                return fail(request, error, kBadQuoted);
            value += c; // 8-bit bytes stay: UTF-8 passwords
            ++q;
        }
        request.Cursor = cursorAfter(text, q + 1, false);
        return keep(request, std::move(value), length);
    }

    if (first == '{') {
        size_t close = text.find('}', at);
        if (close == std::string::npos)
            return fail(request, error, kBadLiteral);
        size_t data = close + 1;
        // The CR is optional but the LF is required, and the data starts right after it.
        if (data < text.size() && text[data] == '\r')
            ++data;
        if (data >= text.size() || text[data] != '\n')
            return fail(request, error, kBadLiteral);
        ++data;
        uint64_t count = 0;
        for (size_t i = at + 1; i < close; ++i) {
            if (!isDigit(text[i]))
                return fail(request, error, kBadLiteral);
            count = count > (UINT64_MAX - 9) / 10 ? UINT64_MAX : count * 10 + (text[i] - '0');
        }
        // Comparing against the bytes left avoids the overflow that data + count could have. In
        // "{5}", CR, LF, "hello", data is 5 and the size 10, so exactly 5 bytes are there.
        if (count > text.size() - data)
            return fail(request, error, kBadLiteral);
        size_t after = data + static_cast<size_t>(count);
        // A literal holds no NUL; to a caller that reads a C string (a mailbox
        // name) one would cut the name short and name another mailbox.
        if (length == nullptr &&
            std::memchr(text.data() + data, '\0', static_cast<size_t>(count)) != nullptr)
            return fail(request, error, kBadLiteral);
        request.Cursor = cursorAfter(text, after, true);
        return keep(request, text.substr(data, static_cast<size_t>(count)), length);
    }

    size_t q = at;
    // The backslash is a token of its own, so "(\Seen)" is read in four calls: "(", "\", "Seen"
    // and ")".
    if (first == '(' || first == ')' || first == '\\') {
        q = at + 1;
    } else {
        for (; q < text.size(); ++q) {
            char c = text[q];
            if (c == ' ' || c == '\r' || c == '\n' || c == '(' || c == ')' || c == '{' ||
                c == '"' || c == '\\')
                break;
            if (!isGraph(c))
                return fail(request, error, kBadAtom);
        }
    }
    // Just a CR or LF at the start gets here, since the other stop characters were handled above.
    // It means that the arguments have ended, not that they are wrong.
    if (q == at) {
        request.Cursor = ImapRequest::npos;
        return nullptr;
    }
    request.Cursor = cursorAfter(text, q, true);
    return keep(request, text.substr(at, q - at), length);
}

void SkipArguments(ImapRequest& request) {
    request.Cursor = ImapRequest::npos;
}

} // namespace foldergate
