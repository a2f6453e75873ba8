// Configured command lines: template letters replaced by references to
// positional parameters holding the values.
#include "services/framework/command_template.h"

#include "platform/win32.h"

namespace {

bool separates(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case ';':
    case '&':
    case '|':
    case '(':
    case ')':
    case '<':
    case '>':
        return true;
    default:
        return false;
    }
}

} // namespace

std::string ShellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

CommandLineBuilder::CommandLineBuilder() : levels_(1) {}

// A character of the text at a level. While a backquote is open there, it
// belongs to the backquote's text: a backslash before $ ` \ (and " when the
// backquote is inside double quotes) is taken off, an unescaped backquote
// ends it.
void CommandLineBuilder::feed(size_t level, char c) {
    if (level + 1 == levels_.size()) {
        track(levels_[level], c);
        return;
    }
    Level& inner = levels_[level + 1];
    if (inner.rawBackslash) {
        inner.rawBackslash = false;
        if (c != '$' && c != '`' && c != '\\' && !(inner.inDouble && c == '"'))
            feed(level + 1, '\\');
        feed(level + 1, c);
    } else if (c == '\\') {
        inner.rawBackslash = true;
    } else if (c == '`') {
        levels_.resize(level + 1);
        levels_[level].wordStart = false;
    } else {
        feed(level + 1, c);
    }
}

void CommandLineBuilder::endWord(Level& level) {
    // A case pattern's ")" would look like the end of the parentheses.
    if (level.word == "case")
        for (Quoting q : level.nesting)
            if (q == Quoting::Paren || q == Quoting::Group)
                unreadable_ = true;
    level.word.clear();
}

// Follows the template's quoting so a reference is written in the form that
// context needs. Only the template's own text is tracked: values never reach
// the body.
void CommandLineBuilder::track(Level& level, char c) {
    bool afterDollar = level.dollar;
    bool afterDollarParen = level.dollarParen;
    bool afterLess = level.lessThan;
    level.dollar = level.dollarParen = level.lessThan = false;
    if (level.comment) {
        if (c == '\n') {
            level.comment = false;
            level.wordStart = true;
        }
        return;
    }
    if (level.escaped) {
        level.escaped = false;
        if (c != '\n') // a line continuation leaves the word as it was
            level.wordStart = false;
        return;
    }
    std::vector<Quoting>& nesting = level.nesting;
    if (afterDollarParen && c == '(') { // "$((": arithmetic, closed by "))"
        nesting.back() = Quoting::Arith;
        nesting.push_back(Quoting::Arith);
        return;
    }
    auto open = [&](Quoting q) {
        nesting.push_back(q);
        if (q == Quoting::Paren || q == Quoting::Group) {
            level.wordStart = true;
            level.word.clear();
        }
    };
    auto openBackquote = [&](bool inDouble) {
        Level inner;
        inner.inDouble = inDouble;
        levels_.push_back(std::move(inner)); // level is not used after this
    };
    if (!level.command()) {
        switch (nesting.back()) {
        case Quoting::Single:
            if (c == '\'')
                nesting.pop_back();
            return;
        case Quoting::Double:
            if (c == '\\')
                level.escaped = true;
            else if (c == '"')
                nesting.pop_back();
            else if (c == '`')
                openBackquote(true);
            else if (c == '(' && afterDollar)
                open(Quoting::Paren), level.dollarParen = true;
            else if (c == '{' && afterDollar)
                open(Quoting::Brace);
            else
                level.dollar = c == '$';
            return;
        case Quoting::Brace:
        case Quoting::Arith:
            // Quotes inside ${ } and $(( )) differ from shell to shell.
            if (c == '\'' || c == '"' || c == '`' || c == '\\')
                unreadable_ = true;
            else if (c == '{' && afterDollar)
                open(Quoting::Brace);
            else if (c == '(' && afterDollar)
                open(Quoting::Paren), level.dollarParen = true;
            else if (c == '(' && nesting.back() == Quoting::Arith)
                open(Quoting::Arith);
            else if ((c == '}' && nesting.back() == Quoting::Brace) ||
                     (c == ')' && nesting.back() == Quoting::Arith))
                nesting.pop_back();
            else
                level.dollar = c == '$';
            return;
        default:
            return;
        }
    }
    // Outside quotes, or inside $( ) or ( ): a command's text.
    if (c == '#' && level.wordStart) {
        level.comment = true;
        return;
    }
    bool wasWordStart = level.wordStart;
    level.wordStart = separates(c);
    if (level.wordStart)
        endWord(level);
    else if (wasWordStart || !level.word.empty())
        level.word += c;
    switch (c) {
    case '\\':
        level.escaped = true;
        break;
    case '\'':
        open(Quoting::Single);
        break;
    case '"':
        open(Quoting::Double);
        break;
    case '`':
        openBackquote(false);
        break;
    case '(':
        open(afterDollar ? Quoting::Paren : Quoting::Group);
        level.dollarParen = afterDollar;
        break;
    case ')':
        // The end of "$( )" goes on with the word around it; that of "( )" does not.
        if (!nesting.empty() && nesting.back() == Quoting::Paren)
            level.wordStart = false;
        if (!nesting.empty())
            nesting.pop_back();
        break;
    case '{':
        if (afterDollar)
            open(Quoting::Brace);
        break;
    case '$':
        level.dollar = true;
        break;
    case '<':
        if (afterLess)
            level.hereDocument = true;
        level.lessThan = true;
        break;
    case '\n':
        // The here-document's body: its end is not followed.
        if (level.hereDocument)
            unreadable_ = true;
        break;
    default:
        break;
    }
}

void CommandLineBuilder::AppendText(std::string_view text) {
    for (char c : text) {
        body_ += c;
        feed(0, c);
    }
    expandedLength_ += text.size();
}

void CommandLineBuilder::AppendValue(std::string_view value) {
    expandedLength_ += value.size();
    bool pending = unreadable_;
    for (const Level& level : levels_)
        pending = pending || level.escaped || level.dollar || level.rawBackslash ||
                  (!level.nesting.empty() && (level.nesting.back() == Quoting::Brace ||
                                              level.nesting.back() == Quoting::Arith));
    if (pending) {
        // After a backslash or "$" the reference would be read as other text.
        refused_ = true;
        return;
    }
    parameters_ += ' ';
    parameters_ += ShellQuote(value);
    std::string reference = "${" + std::to_string(++count_) + "}";
    // The reference has no backslash or backquote: every backquote level
    // reads it as written, and the innermost one decides its form.
    Level& level = levels_.back();
    bool single = !level.nesting.empty() && level.nesting.back() == Quoting::Single;
    bool dbl = !level.nesting.empty() && level.nesting.back() == Quoting::Double;
    if (level.comment || dbl)
        body_ += reference;
    else if (single)
        body_ += "'\"" + reference + "\"'";
    else
        body_ += "\"" + reference + "\"";
    level.wordStart = false;
    if (level.command() && !level.comment)
        level.word += '\0'; // a value is never the word "case"
}

std::string CommandLineBuilder::Line() const {
    if (refused_) {
        SetLastError(ERROR_INVALID_DATA);
        return "";
    }
    if (count_ == 0)
        return body_;
    return "set --" + parameters_ + "; " + body_;
}

std::string ExpandCommandTemplate(const char* command, std::initializer_list<CommandValue> values) {
    CommandLineBuilder line;
    const char* text = command;
    for (const char* p = command; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        line.AppendText(std::string_view(text, static_cast<size_t>(p - text)));
        char c = p[1];
        if (c == '\0') {
            text = p + 1;
            break;
        }
        ++p;
        text = p + 1;
        const CommandValue* value = nullptr;
        for (const CommandValue& v : values)
            if (v.Letter == c)
                value = &v;
        if (value != nullptr)
            line.AppendValue(value->Value);
        else
            line.AppendText(std::string_view(&c, 1));
    }
    line.AppendText(text);
    return line.Line();
}
