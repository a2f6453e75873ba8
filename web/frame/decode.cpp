// Decoding of the query string and the form body.
#include "web/frame/decode.h"

#include <algorithm>

#include "platform/ascii.h"
#include "web/frame/escape.h"

namespace webframe {

namespace {

// Splits raw request text into a command and a list of decoded items. DecodeRequest bounds the
// item count, decodes the command, then passes the rest of the query and a form body to addItems,
// which cuts at '&' and has addItem cut at '=' and decode both sides through UrlDecode. Cutting
// comes before decoding throughout, so an encoded separator stays part of its value. The first bad
// escape stops the work and may leave the output partly filled, so callers must check the status
// before reading it.
bool isFormBody(std::string_view contentType) {
    std::string_view form = "application/x-www-form-urlencoded";
    if (contentType.size() < form.size() || !NamesEqual(contentType.substr(0, form.size()), form))
        return false;
    // The type must end here or be followed by a parameter: "application/x-www-form-urlencoded;
    // charset=utf-8" is a form, a longer type name with the same start is not.
    return contentType.size() == form.size() || contentType[form.size()] == ';' ||
           contentType[form.size()] == ' ';
}

bool addItem(std::string_view text, bool fromBody, std::vector<RequestItem>& items) {
    RequestItem item{false, "", "", fromBody};
    // Only the first '=' separates: "a=b=c" is the name a with the value "b=c", and "=x" is a
    // named item with an empty name.
    size_t eq = text.find('=');
    if (eq != std::string_view::npos) {
        item.named = true;
        if (!UrlDecode(text.substr(0, eq), item.name) ||
            !UrlDecode(text.substr(eq + 1), item.value))
            return false;
    } else if (!UrlDecode(text, item.value)) {
        return false;
    }
    items.push_back(std::move(item));
    return true;
}

// Splits on '&'; false on a bad escape.
bool addItems(std::string_view text, bool fromBody, std::vector<RequestItem>& items) {
    size_t start = 0;
    for (;;) {
        size_t amp = text.find('&', start);
        // An empty piece still makes an item: "a&&b" gives three, and the middle one is an empty
        // bare value that takes up a position.
        std::string_view piece = text.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!addItem(piece, fromBody, items))
            return false;
        if (amp == std::string_view::npos)
            return true;
        start = amp + 1;
    }
}

} // namespace

bool UrlDecode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size())
                return false;
            int hi = mv::ascii::hexDigit(text[i + 1]);
            int lo = mv::ascii::hexDigit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            // "%41" gives 4 * 16 + 1 = 65, 'A'. A zero byte is refused because it would cut the
            // value short wherever it is used as a C string.
            char byte = static_cast<char>(hi * 16 + lo);
            if (byte == '\0')
                return false;
            out += byte;
            i += 2;
        } else if (c == '\0') {
            return false;
        } else {
            out += c;
        }
    }
    return true;
}

DecodeStatus DecodeRequest(std::string_view query, std::string_view body,
                           std::string_view contentType, DecodedRequest& out) {
    out = DecodedRequest{};
    bool form = !body.empty() && isFormBody(contentType);
    // Counted before anything is decoded, so a flood of '&' costs nothing.
    size_t count = static_cast<size_t>(std::count(query.begin(), query.end(), '&'));
    // The query's first piece is the command, so its '&' count equals its items; a body has no
    // command and holds one item more than its separators. Exactly kMaxItems items still pass.
    if (form)
        count += static_cast<size_t>(std::count(body.begin(), body.end(), '&')) + 1;
    if (count > kMaxItems)
        return DecodeStatus::TooManyItems;

    size_t amp = query.find('&');
    // Without an '&', amp is npos and substr takes the whole query as the command.
    std::string_view command = query.substr(0, amp);
    if (!UrlDecode(command, out.command))
        return DecodeStatus::BadEscape;
    if (amp != std::string_view::npos && !addItems(query.substr(amp + 1), false, out.items))
        return DecodeStatus::BadEscape;
    if (form && !addItems(body, true, out.items))
        return DecodeStatus::BadEscape;
    return DecodeStatus::Ok;
}

} // namespace webframe
