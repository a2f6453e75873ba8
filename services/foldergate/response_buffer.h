/*
 * response_buffer.h - the reply text of one IMAP4 request as it is built,
 * and the writers that put a string value into it as IMAP4rev1 wants it
 * (NIL, quoted string, literal or atom).
 *
 * Who includes it: Foldergate's sources and tests. Pure code; a buffer
 * belongs to one session and is used by one thread at a time.
 *
 * Errors: an append that cannot get memory marks the buffer Lost and drops
 * the whole reply, so that no half reply (a literal shorter than its count)
 * is ever sent; the engine then answers "* BYE Server out of memory" and
 * ends the session.
 */
#ifndef MERVANE_FOLDERGATE_RESPONSE_BUFFER_H
#define MERVANE_FOLDERGATE_RESPONSE_BUFFER_H

#include <cstddef>
#include <string>
#include <string_view>

namespace foldergate {

struct ResponseBuffer {
    std::string Text;
    bool Lost = false; // an append failed: the reply is void
};

void ClearResponse(ResponseBuffer& response);
// Appends the bytes (they may hold NUL bytes).
void AppendResponse(ResponseBuffer& response, const char* bytes, size_t count);
void AppendResponseText(ResponseBuffer& response, std::string_view text);
// The tag, a space and the rest of a tagged reply (rest ends in CRLF): the
// common replies without a trip through printf.
void AppendTaggedLine(ResponseBuffer& response, const std::string& tag, std::string_view rest);
// printf-style; the text has no length limit.
void AppendResponseFormat(ResponseBuffer& response, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// NIL for nullptr; a quoted string, or a literal for text over 64 bytes or
// with a byte below 14, above 127, a double quote or a backslash; then the
// terminator unless it is NUL.
void AppendImapString(ResponseBuffer& response, const char* text, char terminator);
void AppendImapString(ResponseBuffer& response, const std::string& text, char terminator);
// The text as an atom when every byte is 33-127 and none of "\"\\(){ %*",
// else as AppendImapString.
void AppendAtomOrString(ResponseBuffer& response, const std::string& text, char terminator);

} // namespace foldergate

#endif
