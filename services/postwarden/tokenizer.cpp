// The command tokenizer: atoms, quoted strings, literals and lists, texts kept in the line.
#include "services/postwarden/tokenizer.h"

#include <array>
#include <cstdint>

namespace postwarden {

namespace {

// The characters that end an atom's plain run: its ends and the escape.
constexpr auto kAtomStop = [] {
    std::array<bool, 256> stop{};
    for (unsigned char c : {'\0', ' ', '\t', '\r', '\n', '(', ')', '{', '\\'})
        stop[c] = true;
    return stop;
}();

class Reader {
  public:
    explicit Reader(std::string& line) : text_(line.data()), size_(line.size()) {}

    // One level: the top (depth 0) or a list's elements. Stops at the end, at
    // ")" (consumed) or at a malformed literal (which ends the level).
    bool level(std::vector<Token>& out, size_t depth) {
        for (;;) {
            while (read_ < size_ && isSpace(text_[read_]))
                ++read_;
            if (read_ >= size_ || text_[read_] == '\0')
                return true;
            char c = text_[read_];
            if (c == ')') {
                ++read_;
                return true;
            }
            if (c == '(') {
                if (depth + 1 > kMaxListDepth)
                    return false;
                ++read_;
                out.push_back(Token{TokenType::List, {}, {}});
                if (!level(out.back().Items, depth + 1))
                    return false;
                continue;
            }
            if (c == '{') {
                if (!literal(out))
                    return true; // the level ends at a malformed literal
                continue;
            }
            if (c == '"')
                quoted(out);
            else
                atom(out);
        }
    }

  private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    bool literal(std::vector<Token>& out) {
        size_t p = read_ + 1;
        uint64_t n = 0;
        while (p < size_ && text_[p] >= '0' && text_[p] <= '9') {
            if (n < (uint64_t{1} << 62))
                n = n * 10 + static_cast<uint64_t>(text_[p] - '0');
            ++p;
        }
        if (!(p + 3 <= size_ && text_[p] == '}' && text_[p + 1] == '\r' && text_[p + 2] == '\n')) {
            // Not "{n}" CR LF: an empty literal that ends this level; an
            // enclosing level reads on after the digits.
            out.push_back(Token{TokenType::Literal, {}, {}});
            read_ = p;
            return false;
        }
        p += 3;
        size_t length = n < size_ - p ? static_cast<size_t>(n) : size_ - p;
        out.push_back(Token{TokenType::Literal, std::string_view(text_ + p, length), {}});
        read_ = p + length;
        return true;
    }

    void quoted(std::vector<Token>& out) {
        size_t write = read_;
        size_t begin = write;
        ++read_;
        while (read_ < size_ && text_[read_] != '"') {
            if (text_[read_] == '\\' && read_ + 1 < size_)
                ++read_;
            text_[write++] = text_[read_++];
        }
        if (read_ < size_)
            ++read_; // the closing quote
        out.push_back(Token{TokenType::Quoted, std::string_view(text_ + begin, write - begin), {}});
    }

    void atom(std::vector<Token>& out) {
        size_t begin = read_;
        // Most atoms hold no escape: their text is the line's as it stands.
        while (read_ < size_ && !kAtomStop[static_cast<unsigned char>(text_[read_])])
            ++read_;
        size_t write = read_;
        while (read_ < size_) {
            char c = text_[read_];
            if (c == '\0' || isSpace(c) || c == '(' || c == ')' || c == '{')
                break;
            if (c == '\\' && read_ + 1 < size_)
                c = text_[++read_];
            text_[write++] = c;
            ++read_;
        }
        out.push_back(Token{TokenType::Atom, std::string_view(text_ + begin, write - begin), {}});
    }

    char* text_;
    size_t size_;
    size_t read_ = 0;
};

} // namespace

bool TokeniseCommand(std::string& line, std::vector<Token>& out) {
    out.clear();
    Reader reader(line);
    if (!reader.level(out, 0)) {
        out.clear();
        return false;
    }
    return true;
}

} // namespace postwarden
