// The SMTP client's data as the wire may carry it: line ends, leading dots
// and the end of the data mended while streaming.
#include "support/postkit/smtp_data_encoder.h"

namespace postkit::smtp {

std::string_view DataEncoder::feed(std::string_view in, std::string& out) {
    out.clear();
    // Until the first change, in[0, i) is the output and nothing is copied;
    // from then on out holds all of it.
    bool copying = false;
    size_t i = 0;
    auto diverge = [&] {
        if (!copying) {
            out.assign(in.data(), i);
            copying = true;
        }
    };
    auto same = [&](size_t end) {
        if (copying)
            out.append(in.data() + i, end - i);
        i = end;
    };
    auto put = [&](std::string_view text) {
        diverge();
        out.append(text);
    };
    while (i < in.size()) {
        char c = in[i];
        switch (at_) {
        case At::Text: {
            size_t end = i;
            while (end < in.size() && in[end] != '\r' && in[end] != '\n')
                ++end;
            if (end > i) {
                same(end);
            } else if (c == '\r') {
                same(i + 1);
                at_ = At::Cr;
            } else {
                put("\r\n"); // a bare LF
                ++i;
                at_ = At::LineStart;
            }
            break;
        }
        case At::LineStart:
            if (c == '.') {
                same(i + 1);
                at_ = At::Dot;
            } else if (c == '\r') {
                same(i + 1);
                at_ = At::Cr;
            } else if (c == '\n') {
                put("\r\n");
                ++i;
            } else {
                at_ = At::Text; // c read again there
            }
            break;
        case At::Cr:
            // A bare CR ends its line as a bare LF does; the byte after it
            // begins the next one and is read again there.
            if (c == '\n')
                same(i + 1);
            else
                put("\n");
            at_ = At::LineStart;
            break;
        case At::Dot:
            if (c == '.') {
                same(i + 1);
                at_ = At::Text;
            } else if (c == '\r' || c == '\n') {
                // Whether this "." line is the last one is known only later.
                diverge();
                ++i;
                at_ = c == '\r' ? At::DotCr : At::DotEnd;
            } else {
                put("."); // a lone leading dot, doubled; c read again as text
                at_ = At::Text;
            }
            break;
        case At::DotCr:
            if (c == '\n') {
                diverge();
                ++i;
                at_ = At::DotEnd;
                break;
            }
            [[fallthrough]];
        case At::DotEnd:
            // Not the last line: a "." line of the message, sent stuffed.
            put(".\r\n");
            at_ = At::LineStart;
            break;
        }
    }
    return copying ? std::string_view(out) : in;
}

std::string_view DataEncoder::finish(bool endLineInInput) const {
    switch (at_) {
    case At::LineStart:
        return ".\r\n";
    case At::Text:
        return "\r\n.\r\n";
    case At::Cr:
        return "\n.\r\n";
    case At::Dot:
        return ".\r\n.\r\n";
    case At::DotCr:
    case At::DotEnd:
        return endLineInInput ? "\r\n" : ".\r\n.\r\n";
    }
    return ".\r\n";
}

} // namespace postkit::smtp
