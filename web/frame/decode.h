/*
 * decode.h - a request's query string and form body turned into its command
 * and its items.
 *
 * The query's first '&'-separated item names the command; the items after it
 * and those of an "application/x-www-form-urlencoded" body follow, the body's
 * marked as such. An item "name=value" is named, any other a bare value taken
 * by position. '+' is a blank and "%xx" a byte; an invalid '%' escape, an
 * encoded NUL, or more than kMaxItems items fail the whole request.
 *
 * No state; any thread.
 */
#ifndef MERVANE_WEB_FRAME_DECODE_H
#define MERVANE_WEB_FRAME_DECODE_H

#include <string>
#include <string_view>
#include <vector>

namespace webframe {

constexpr size_t kMaxItems = 1000;

struct RequestItem {
    bool named;
    std::string name; // empty for a bare value
    std::string value;
    bool fromBody;
};

struct DecodedRequest {
    std::string command;
    std::vector<RequestItem> items;
};

enum class DecodeStatus { Ok, BadEscape, TooManyItems };

// '+' and "%xx" decoded into out; false for a bad escape or "%00".
bool UrlDecode(std::string_view text, std::string& out);
DecodeStatus DecodeRequest(std::string_view query, std::string_view body,
                           std::string_view contentType, DecodedRequest& out);

} // namespace webframe

#endif
