// The reply buffer: appends, and string values as NIL, quoted, literal or atom.
#include "services/foldergate/response_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace foldergate {

namespace {

// Builds a reply by appending to a ResponseBuffer and picks the form in which a string value goes
// into it. The other appenders end in AppendResponse, which turns a failed allocation into the
// Lost mark; from then on appends do nothing until ClearResponse. AppendAtomOrString tries the
// plain atom first and falls back to AppendImapString, which chooses between a quoted string and a
// literal by the text's length and bytes.
bool needsLiteral(const std::string& text) {
    if (text.size() > 64)
        return true;
    for (unsigned char c : text)
        if (c < 14 || c >= 128 || c == '"' || c == '\\')
            return true;
    return false;
}

// An empty text is no atom, as nothing would stand in its place; it goes out as a pair of quotes
// instead.
bool isAtom(const std::string& text) {
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (c < 33 || c > 127 || std::strchr("\"\\(){ %*", c) != nullptr)
            return false;
    return true;
}

} // namespace

void ClearResponse(ResponseBuffer& response) {
    response.Text.clear();
    response.Lost = false;
}

void AppendResponse(ResponseBuffer& response, const char* bytes, size_t count) {
    if (response.Lost)
        return;
    try {
        response.Text.append(bytes, count);
    } catch (const std::bad_alloc&) {
        response.Lost = true;
    } catch (const std::length_error&) {
        response.Lost = true;
    }
}

void AppendResponseText(ResponseBuffer& response, std::string_view text) {
    AppendResponse(response, text.data(), text.size());
}

void AppendTaggedLine(ResponseBuffer& response, const std::string& tag, std::string_view rest) {
    AppendResponse(response, tag.data(), tag.size());
    AppendResponse(response, " ", 1);
    AppendResponse(response, rest.data(), rest.size());
}

void AppendResponseFormat(ResponseBuffer& response, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses args up, so a second attempt needs its own copy, which is ended on
    // both ways out.
    va_copy(again, args);
    char small[512];
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    // A result of 511 bytes still fits with its NUL; from 512 on the text is formatted again at
    // its full size.
    if (static_cast<size_t>(needed) < sizeof small) {
        AppendResponse(response, small, static_cast<size_t>(needed));
    } else {
        try {
            // One byte more than needed, for the NUL that vsnprintf writes; it is not appended.
            std::string text(static_cast<size_t>(needed) + 1, '\0');
            std::vsnprintf(text.data(), text.size(), format, again);
            AppendResponse(response, text.data(), static_cast<size_t>(needed));
        } catch (const std::bad_alloc&) {
            response.Lost = true;
        }
    }
    va_end(again);
}

void AppendImapString(ResponseBuffer& response, const std::string& text, char terminator) {
    if (needsLiteral(text)) {
        // The count must be exact and in bytes, since a client takes that many bytes after the
        // line end as data.
        AppendResponseFormat(response, "{%zu}\r\n", text.size());
        AppendResponseText(response, text);
    } else {
        AppendResponse(response, "\"", 1);
        AppendResponseText(response, text);
        AppendResponse(response, "\"", 1);
    }
    if (terminator != '\0')
        AppendResponse(response, &terminator, 1);
}

void AppendImapString(ResponseBuffer& response, const char* text, char terminator) {
    if (text == nullptr) {
        AppendResponse(response, "NIL", 3);
        if (terminator != '\0')
            AppendResponse(response, &terminator, 1);
        return;
    }
    AppendImapString(response, std::string(text), terminator);
}

void AppendAtomOrString(ResponseBuffer& response, const std::string& text, char terminator) {
    if (!isAtom(text)) {
        AppendImapString(response, text, terminator);
        return;
    }
    AppendResponseText(response, text);
    if (terminator != '\0')
        AppendResponse(response, &terminator, 1);
}

} // namespace foldergate
