// Reply tokens and their layout: flowing lists, broken lists, literals, raw lines.
#include "services/postwarden/reply.h"

#include <cinttypes>
#include <cstdio>

namespace postwarden {

ReplyToken& AddAtomToken(ReplyList& list, std::string_view text) {
    list.push_back(ReplyToken{ReplyType::Atom, std::string(text), {}});
    return list.back();
}

ReplyToken& AddQuotedToken(ReplyList& list, std::string_view text) {
    list.push_back(ReplyToken{ReplyType::Quoted, std::string(text), {}});
    return list.back();
}

ReplyToken& AddNumberToken(ReplyList& list, int64_t value, bool hex) {
    char text[32];
    if (hex)
        std::snprintf(text, sizeof text, "0x%" PRIx64, static_cast<uint64_t>(value));
    else
        std::snprintf(text, sizeof text, "%" PRId64, value);
    return AddAtomToken(list, text);
}

ReplyToken& AddListToken(ReplyList& list) {
    list.push_back(ReplyToken{ReplyType::List, {}, {}});
    return list.back();
}

ReplyToken& AddMultiStringToken(ReplyList& list, const char* data, size_t size) {
    ReplyToken& token = AddListToken(list);
    size_t at = 0;
    while (at < size && data[at] != '\0') {
        size_t end = at;
        while (end < size && data[end] != '\0')
            ++end;
        AddQuotedToken(token.Items, std::string_view(data + at, end - at));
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
    size_t escaped = text.size();
    for (char c : text)
        escaped += (c == '"' || c == '\\') ? 1 : 0;
    return escaped > kMaxQuotedText;
}

// The text of an atom or quoted string as it is sent.
std::string wireText(const ReplyToken& token) {
    std::string out;
    out.reserve(token.Text.size() + 2);
    if (token.Type == ReplyType::Quoted) {
        out += '"';
        for (char c : token.Text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
        return out;
    }
    for (char c : token.Text) {
        if (c == '(' || c == ')' || c == '{' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
            c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

class Layout {
  public:
    Layout(DWORD width, std::string& out)
        : width_(width), out_(out), lineStart_(out.size()), atLineStart_(true) {}

    void layOut(const ReplyList& list, size_t depth, bool* broken) {
        Mark mark = save();
        if (placeAll(list, depth, false)) {
            *broken = false;
            return;
        }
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
            std::string text = wireText(token);
            if (!broken && text.size() + 2 > room())
                return false;
            append(text);
            ++items_;
            return true;
        }
        case ReplyType::Literal:
            return placeLiteral(token.Text, depth, broken);
        case ReplyType::List:
            return broken ? placeBrokenList(token, depth) : placeFlowingList(token, depth);
        case ReplyType::RawLine:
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
