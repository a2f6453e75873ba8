// Reply tokens and their layout: flowing lists, broken lists, literals, raw lines.
#include "services/postwarden/reply.h"

#include <charconv>

namespace postwarden {

// Builds reply tokens and lays them out as text within a line width. The Add functions append one
// token and return a reference into the list, which holds only until that list grows again.
// FormatReply hands the list to Layout, which first tries to flow the tokens on the current line
// and, if one does not fit, rolls the output back and places one element per line, giving each
// nested list the same two attempts. Escaping and the choice of a literal happen during layout, so
// tokens carry plain values.
ReplyToken& AddAtomToken(ReplyList& list, std::string_view text) {
    list.push_back(ReplyToken{ReplyType::Atom, std::string(text), {}});
    return list.back();
}

ReplyToken& AddQuotedToken(ReplyList& list, std::string_view text) {
    list.push_back(ReplyToken{ReplyType::Quoted, std::string(text), {}});
    return list.back();
}

ReplyToken& AddNumberToken(ReplyList& list, int64_t value, bool hex) {
    char text[32] = "0x";
    // Decimal digits overwrite the "0x" from the first byte, while hex digits start after it.
    // std::to_chars writes no NUL, so the length has to come from the end pointer.
    char* end =
        hex ? std::to_chars(text + 2, text + sizeof text, static_cast<uint64_t>(value), 16).ptr
            : std::to_chars(text, text + sizeof text, value).ptr;
    return AddAtomToken(list, std::string_view(text, static_cast<size_t>(end - text)));
}

ReplyToken& AddListToken(ReplyList& list) {
    list.push_back(ReplyToken{ReplyType::List, {}, {}});
    return list.back();
}

ReplyToken& AddMultiStringToken(ReplyList& list, const char* data, size_t size) {
    // The reference stays valid through the loop because only token.Items grows, not list.
    ReplyToken& token = AddListToken(list);
    size_t at = 0;
    while (at < size && data[at] != '\0') {
        size_t end = at;
        while (end < size && data[end] != '\0')
            ++end;
        AddQuotedToken(token.Items, std::string_view(data + at, end - at));
        // Steps over the NUL. If the last string has none, at ends up past size and the loop
        // stops. The six bytes a NUL b c NUL NUL give "a" and "bc", with at going 0, 2, 5.
        at = end + 1;
    }
    return token;
}

ReplyToken& AddRawLine(ReplyList& list, std::string_view text) {
    list.push_back(ReplyToken{ReplyType::RawLine, std::string(text), {}});
    return list.back();
}

namespace {

bool needsLiteral(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos)
        return true;
    // The limit applies to the text with its escapes but without the outer quotes: 1021 characters
    // including one backslash count as 1022 and stay quoted, and a second backslash makes the text
    // a literal.
    size_t escaped = text.size();
    for (char c : text)
        escaped += (c == '"' || c == '\\') ? 1 : 0;
    return escaped > kMaxQuotedText;
}

bool atomEscaped(char c) {
    return c == '(' || c == ')' || c == '{' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
           c == '\\';
}

bool quotedEscaped(char c) {
    return c == '"' || c == '\\';
}

// The length of an atom or quoted string as it is sent, and its text
// appended to out: counted first so that a token that does not fit costs
// no copy.
size_t wireLength(const ReplyToken& token) {
    bool quoted = token.Type == ReplyType::Quoted;
    size_t length = token.Text.size() + (quoted ? 2 : 0);
    // For the quoted text a"b this gives 3 + 2 + 1 = 6, the length of "a\"b" on the wire.
    for (char c : token.Text)
        length += (quoted ? quotedEscaped(c) : atomEscaped(c)) ? 1 : 0;
    return length;
}

void appendWire(const ReplyToken& token, size_t length, std::string& out) {
    bool quoted = token.Type == ReplyType::Quoted;
    // length must be wireLength of the same token: equality with the unescaped size is what proves
    // that the text can be copied whole.
    if (length == token.Text.size() + (quoted ? 2 : 0)) { // nothing to escape
        if (quoted)
            out += '"';
        out += token.Text;
        if (quoted)
            out += '"';
        return;
    }
    out.reserve(out.size() + length);
    if (quoted)
        out += '"';
    for (char c : token.Text) {
        if (quoted ? quotedEscaped(c) : atomEscaped(c))
            out += '\\';
        out += c;
    }
    if (quoted)
        out += '"';
}

// Tracks the line being written: lineStart_ is where its width count begins, items_ tells whether
// a separating space is due, and atLineStart_ stays true while the line holds nothing but
// indentation. The four change together with out_, which is why Mark saves them as one.
class Layout {
  public:
    // Width is counted from the end of what out already holds, so earlier text should end with a
    // complete line.
    Layout(DWORD width, std::string& out)
        : width_(width), out_(out), lineStart_(out.size()), atLineStart_(true) {}

    void layOut(const ReplyList& list, size_t depth, bool* broken) {
        Mark mark = save();
        if (placeAll(list, depth, false)) {
            *broken = false;
            return;
        }
        // The failed attempt may have written tokens and even line ends, so text and counters go
        // back together before the broken placement starts.
        restore(mark);
        placeAll(list, depth, true);
        *broken = true;
    }
    void finish() {
        if (!atLineStart_)
            newLine(0);
    }

  private:
    struct Mark {
        size_t Length, LineStart, Items;
        bool AtLineStart;
    };
    Mark save() const { return {out_.size(), lineStart_, items_, atLineStart_}; }
    void restore(const Mark& m) {
        out_.resize(m.Length);
        lineStart_ = m.LineStart;
        items_ = m.Items;
        atLineStart_ = m.AtLineStart;
    }
    size_t room() const {
        size_t used = out_.size() - lineStart_;
        return used >= width_ ? 0 : width_ - used;
    }
    void newLine(size_t depth) {
        if (!atLineStart_) {
            out_ += "\r\n";
            atLineStart_ = true;
        } else {
            out_.resize(lineStart_); // indentation of a line nothing went on
        }
        lineStart_ = out_.size();
        out_.append(depth, '\t');
        items_ = 0;
    }
    void append(const std::string& text) {
        out_ += text;
        atLineStart_ = false;
    }

    // Broken placement never fails: what does not fit stands on its own line.
    bool placeAll(const ReplyList& list, size_t depth, bool broken) {
        for (const ReplyToken& token : list)
            if (!place(token, depth, broken))
                return false;
        return true;
    }

    bool place(const ReplyToken& token, size_t depth, bool broken) {
        switch (token.Type) {
        case ReplyType::Atom:
        case ReplyType::Quoted: {
            if (token.Type == ReplyType::Quoted && needsLiteral(token.Text))
                return placeLiteral(token.Text, depth, broken);
            if (broken)
                newLine(depth);
            else if (items_ > 0)
                append(" ");
            size_t length = wireLength(token);
            // A flowing token must leave two columns over, one of which a closing parenthesis can
            // take. With width 32 and 10 columns used, room is 22 and the longest token that fits
            // is 20.
            if (!broken && length + 2 > room())
                return false;
            appendWire(token, length, out_);
            atLineStart_ = false;
            ++items_;
            return true;
        }
        case ReplyType::Literal:
            return placeLiteral(token.Text, depth, broken);
        case ReplyType::List:
            return broken ? placeBrokenList(token, depth) : placeFlowingList(token, depth);
        case ReplyType::RawLine:
            // A raw line starts at the margin and ends its own line, even among flowing tokens.
            // When it is too long for the width the flowing attempt fails, and the broken one
            // writes it whole.
            newLine(0);
            if (!broken && token.Text.size() + 2 > room())
                return false;
            append(token.Text);
            ++items_;
            newLine(0);
            return true;
        }
        return false;
    }

    bool placeFlowingList(const ReplyToken& token, size_t depth) {
        if (items_ > 0) {
            append(" (");
        } else {
            // Indents only on a line that is still bare; after newLine the tabs are already there.
            if (atLineStart_ && out_.size() == lineStart_)
                out_.append(depth, '\t');
            append("(");
        }
        items_ = 0;
        if (!placeAll(token.Items, depth, false))
            return false;
        if (room() < 1)
            return false;
        append(")");
        ++items_;
        return true;
    }

    bool placeBrokenList(const ReplyToken& token, size_t depth) {
        newLine(depth);
        append("(");
        items_ = 0;
        bool broken = false;
        // Only the elements are laid out again, one level deeper, so a short inner list still
        // flows as "(a b)" inside a broken outer one. If they break too, the closing parenthesis
        // gets a line of its own at the outer depth.
        layOut(token.Items, depth + 1, &broken);
        if (broken)
            newLine(depth);
        append(")");
        ++items_;
        return true;
    }

    // "{n}" CR LF and the bytes; the line goes on after them.
    bool placeLiteral(const std::string& text, size_t depth, bool broken) {
        if (broken)
            newLine(depth);
        else if (items_ > 0)
            append(" ");
        append("{" + std::to_string(text.size()) + "}\r\n");
        append(text);
        // The bytes may hold line ends of their own, so the width count restarts after them.
        // atLineStart_ stays false, so the next newLine still writes CR LF.
        lineStart_ = out_.size();
        ++items_;
        return true;
    }

    size_t width_;
    std::string& out_;
    size_t lineStart_;
    bool atLineStart_;
    size_t items_ = 0;
};

} // namespace

void FormatReply(const ReplyList& list, DWORD width, std::string& out) {
    Layout layout(width, out);
    bool broken = false;
    layout.layOut(list, 1, &broken);
    layout.finish();
}

} // namespace postwarden
