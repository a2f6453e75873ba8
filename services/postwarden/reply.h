/*
 * reply.h - what a management command answers: the data tokens and status
 * line a handler queues, and their layout into the text sent.
 *
 * A handler adds data tokens (atoms, quoted strings, numbers, lists) to the
 * session's reply list and then exactly one status line (a raw line). The
 * layout flows each list on one line when it fits the session's width and
 * otherwise breaks it, one element per line, indented one tab per depth:
 *   - a token that does not fit even then goes on its own line unfolded:
 *     values are never cut and every reply is sent whole;
 *   - a value holding CR or LF, or longer than kMaxQuotedText, is sent as a
 *     literal, "{n}" CR LF and its bytes, so it comes back byte for byte.
 * Laying out n tokens costs O(n) (the output grows geometrically).
 *
 * Who uses it: the management server's handlers and engine. Pure; the
 * session's strand owns its list and output.
 */
#ifndef MERVANE_POSTWARDEN_REPLY_H
#define MERVANE_POSTWARDEN_REPLY_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace postwarden {

constexpr size_t kMaxQuotedText = 1022;
constexpr DWORD kDefaultWidth = 512;
constexpr DWORD kMinWidth = 32;

enum class ReplyType { Atom = 1, Quoted = 2, Literal = 4, List = 8, RawLine = 16 };

struct ReplyToken {
    ReplyType Type;
    std::string Text;              // the value as it is, escapes are the layout's
    std::vector<ReplyToken> Items; // a list's elements
};

using ReplyList = std::vector<ReplyToken>;

// The builders; each answers the token added.
ReplyToken& AddAtomToken(ReplyList& list, std::string_view text);
ReplyToken& AddQuotedToken(ReplyList& list, std::string_view text);
ReplyToken& AddNumberToken(ReplyList& list, int64_t value, bool hex);
ReplyToken& AddListToken(ReplyList& list);
// One quoted string per string of a registry multi-string, up to the first
// empty one or the end of size bytes.
ReplyToken& AddMultiStringToken(ReplyList& list, const char* data, size_t size);
ReplyToken& AddRawLine(ReplyList& list, std::string_view text);

// Appends the layout of list at width to out (each line ends in CR LF).
void FormatReply(const ReplyList& list, DWORD width, std::string& out);

} // namespace postwarden

#endif
