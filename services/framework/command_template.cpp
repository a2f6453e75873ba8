// Configured command lines: template letters replaced by references to
// positional parameters holding the values.
#include "services/framework/command_template.h"

#include "platform/win32.h"

#include <cctype>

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

bool isOneOf(const std::string& word, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (word == w)
            return true;
    return false;
}

// NAME=... : an assignment before a command's name.
bool isAssignment(const std::string& word) {
    size_t i = 0;
    while (i < word.size() && (std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_'))
        ++i;
    return i > 0 && i < word.size() && word[i] == '=' &&
           !std::isdigit(static_cast<unsigned char>(word[0]));
}

bool allDigits(const std::string& word) {
    for (char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return !word.empty();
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

bool CommandLineBuilder::Level::command() const {
    switch (top()) {
    case Quoting::Single:
    case Quoting::Double:
    case Quoting::Brace:
    case Quoting::Arith:
        return false;
    default:
        return true;
    }
}

// Inside ${ } (up to the command around it), where a value is never put.
bool CommandLineBuilder::Level::insideBrace() const {
    for (auto f = nesting.rbegin(); f != nesting.rend(); ++f) {
        if (f->quoting == Quoting::Brace || f->quoting == Quoting::Arith)
            return true;
        if (f->quoting != Quoting::Single && f->quoting != Quoting::Double)
            return false;
    }
    return false;
}

void CommandLineBuilder::lose(const char* why) {
    if (!unreadable_)
        unreadableWhy_ = why;
    unreadable_ = true;
}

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
    } else {
        feed(level + 1, c);
    }
}

// The word ended by c, read for what it does to the frame it is in: "case"
// and "esac" open and close a case, other reserved words say where the next
// word stands. Only the template's plain text can be a keyword.
void CommandLineBuilder::endWord(Level& level, char c) {
    std::string word;
    word.swap(level.word);
    if (word.empty())
        return;
    Frame& frame = level.nesting.back();
    switch (frame.quoting) {
    case Quoting::CaseSubject:
        frame.quoting = Quoting::CaseIn;
        return;
    case Quoting::CaseIn:
        if (word == "in") {
            frame.quoting = Quoting::CasePattern;
            frame.patternStart = true;
        } else {
            lose("a \"case\" without its \"in\"");
        }
        return;
    case Quoting::CasePattern:
        if (word == "esac" && frame.patternStart) {
            level.nesting.pop_back();
            level.nesting.back().place = Place::Unsure;
            return;
        }
        if (word == "esac")
            lose("an \"esac\" inside a case's patterns");
        frame.patternStart = false;
        return;
    default:
        break;
    }
    bool keywordCase = word == "case" || word == "esac";
    if ((c == '<' || c == '>') && allDigits(word))
        return; // a redirection's descriptor: the place is the redirection's
    switch (frame.place) {
    case Place::Target:
        frame.place = frame.afterTarget;
        return;
    case Place::Argument:
        return;
    case Place::Header:
        if (keywordCase)
            lose("a \"case\" or \"esac\" where shells differ on whether it is a keyword");
        return;
    case Place::Unsure:
        if (keywordCase)
            lose("a \"case\" or \"esac\" where shells differ on whether it is a keyword");
        else if (!isOneOf(word, {"if", "then", "else", "elif", "fi", "do", "done", "while", "until",
                                 "for", "in", "{", "}", "!", "select", "function", "coproc", "time",
                                 "[["}))
            frame.place = Place::Argument;
        return;
    case Place::Command:
        break;
    }
    if (word == "case") {
        frame.place = Place::Unsure; // after its "esac"
        if (c != ' ' && c != '\t')
            lose("a \"case\" the reader cannot follow");
        level.nesting.push_back(Frame{Quoting::CaseSubject});
    } else if (word == "esac") {
        if (frame.quoting == Quoting::CaseBody) {
            level.nesting.pop_back();
            level.nesting.back().place = Place::Unsure;
        } else {
            lose("an \"esac\" without its \"case\"");
        }
    } else if (isOneOf(word, {"if", "then", "else", "elif", "while", "until", "do", "!", "{"})) {
        frame.place = Place::Command;
    } else if (isOneOf(word, {"fi", "done", "}"}) || isAssignment(word)) {
        frame.place = Place::Unsure;
    } else if (isOneOf(word, {"for", "select", "function", "coproc", "time", "[[", "in"})) {
        frame.place = Place::Header;
    } else {
        frame.place = Place::Argument;
    }
}

// An operator or blank in a command's text, after the word it ends.
void CommandLineBuilder::separate(Level& level, char c, bool afterSemicolon, bool afterRedirect,
                                  bool afterGroupOpened) {
    if (afterRedirect && (c == '&' || c == '|'))
        return; // ">&", "<&", ">|": still the redirection
    endWord(level, c);
    Frame& frame = level.nesting.back();
    bool caseHead = frame.quoting == Quoting::CaseSubject || frame.quoting == Quoting::CaseIn ||
                    frame.quoting == Quoting::CasePattern;
    switch (c) {
    case ' ':
    case '\t':
        return;
    case '\n':
        if (level.hereDocument) // its body: its end is not followed
            lose("a here-document");
        if (frame.quoting == Quoting::CaseSubject)
            lose("a \"case\" the reader cannot follow");
        if (!caseHead)
            frame.place = Place::Command;
        return;
    case ';':
        if (frame.quoting == Quoting::CaseBody && afterSemicolon) {
            frame.quoting = Quoting::CasePattern;
            frame.patternStart = true;
        } else if (caseHead) {
            lose("a \"case\" the reader cannot follow");
        } else {
            frame.place = Place::Command;
        }
        level.semicolon = true;
        return;
    case '&':
        if (caseHead || afterSemicolon) // ";&" and ";;&" are not every shell's
            lose("a \"case\" the reader cannot follow");
        frame.place = Place::Command;
        return;
    case '|':
        if (frame.quoting == Quoting::CasePattern && !frame.patternStart)
            return; // the next pattern
        if (caseHead)
            lose("a \"case\" the reader cannot follow");
        frame.place = Place::Command;
        return;
    case '(':
        if (frame.quoting == Quoting::CasePattern && frame.patternStart) {
            frame.patternStart = false; // "(pattern)"
            return;
        }
        if (caseHead)
            lose("a \"case\" the reader cannot follow");
        level.nesting.push_back(Frame{Quoting::Group});
        level.groupOpened = true;
        return;
    case ')':
        if (frame.quoting == Quoting::CasePattern && !frame.patternStart) {
            frame.quoting = Quoting::CaseBody;
            frame.place = Place::Command;
        } else if (frame.quoting == Quoting::Paren) {
            // The end of "$( )" goes on with the word around it.
            level.nesting.pop_back();
            level.word.assign(1, '\0');
        } else if (frame.quoting == Quoting::Group) {
            // "name()" defines a function: its body is a command of its own.
            level.nesting.pop_back();
            level.nesting.back().place = afterGroupOpened ? Place::Command : Place::Unsure;
        } else {
            lose("a \")\" that closes nothing");
        }
        return;
    case '<':
    case '>':
        if (caseHead)
            lose("a \"case\" the reader cannot follow");
        if (frame.place != Place::Target) {
            frame.afterTarget = frame.place == Place::Argument || frame.place == Place::Header
                                    ? frame.place
                                    : Place::Unsure;
            frame.place = Place::Target;
        }
        level.redirect = true;
        return;
    default:
        return;
    }
}

// Follows the template's quoting so a reference is written in the form that
// context needs. Only the template's own text is tracked: values never reach
// the body.
void CommandLineBuilder::track(Level& level, char c) {
    bool afterDollar = level.dollar;
    bool afterDollarParen = level.dollarParen;
    bool afterSemicolon = level.semicolon;
    bool afterRedirect = level.redirect;
    bool afterLess = level.lessThan;
    bool afterGroupOpened = level.groupOpened;
    level.dollar = level.dollarParen = level.lessThan = level.semicolon = level.redirect = false;
    level.groupOpened = false;
    if (level.comment) {
        if (c != '\n')
            return;
        level.comment = false; // the line's end still ends a command
    }
    if (level.escaped) {
        level.escaped = false;
        // A line continuation leaves the word as it was.
        if (c != '\n' && level.command())
            level.word += '\0';
        return;
    }
    std::vector<Frame>& nesting = level.nesting;
    if (afterDollarParen && c == '(') { // "$((": arithmetic, closed by "))"
        nesting.back().quoting = Quoting::Arith;
        nesting.push_back(Frame{Quoting::Arith});
        return;
    }
    auto openBackquote = [&](bool inDouble) {
        Level inner;
        inner.inDouble = inDouble;
        levels_.push_back(std::move(inner)); // level is not used after this
    };
    auto openParen = [&]() {
        nesting.push_back(Frame{Quoting::Paren});
        level.dollarParen = true;
        level.word.clear(); // the word around goes on after the ")"
    };
    switch (level.top()) {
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
            openParen();
        else if (c == '{' && afterDollar)
            nesting.push_back(Frame{Quoting::Brace});
        else
            level.dollar = c == '$';
        return;
    case Quoting::Brace: {
        // Quotes work there, but single quotes inside double quotes differ
        // from shell to shell, and so do backquotes and backslashes.
        auto outside = nesting.rbegin();
        while (outside->quoting == Quoting::Brace)
            ++outside; // the outermost frame is never a Brace
        bool inDouble = outside->quoting == Quoting::Double;
        if (c == '"')
            nesting.push_back(Frame{Quoting::Double});
        else if (c == '\'' && !inDouble)
            nesting.push_back(Frame{Quoting::Single});
        else if (c == '\'' || c == '`' || c == '\\')
            lose("a quote or backslash inside ${ } that shells read differently");
        else if (c == '{' && afterDollar)
            nesting.push_back(Frame{Quoting::Brace});
        else if (c == '(' && afterDollar)
            openParen();
        else if (c == '}')
            nesting.pop_back();
        else
            level.dollar = c == '$';
        return;
    }
    case Quoting::Arith:
        // Quotes inside $(( )) differ from shell to shell.
        if (c == '\'' || c == '"' || c == '`' || c == '\\')
            lose("a quote or backslash inside $(( ))");
        else if (c == '{' && afterDollar)
            nesting.push_back(Frame{Quoting::Brace});
        else if (c == '(' && afterDollar)
            openParen();
        else if (c == '(')
            nesting.push_back(Frame{Quoting::Arith});
        else if (c == ')')
            nesting.pop_back();
        else
            level.dollar = c == '$';
        if (c == ')' && level.top() != Quoting::Arith)
            level.word.assign(1, '\0'); // the end of $(( )): the word around goes on
        return;
    default:
        break;
    }
    // A command's text: outside quotes, or inside $( ), ( ) or a case.
    if (c == '(' && afterDollar) {
        openParen();
        return;
    }
    if (separates(c)) {
        if (c == '<' && afterLess)
            level.hereDocument = true;
        separate(level, c, afterSemicolon, afterRedirect, afterGroupOpened);
        level.lessThan = c == '<';
        return;
    }
    if (c == '#' && level.word.empty()) {
        level.comment = true;
        return;
    }
    bool plain = c != '\\' && c != '\'' && c != '"' && c != '`' && c != '$';
    level.word += plain ? c : '\0';
    switch (c) {
    case '\\':
        level.escaped = true;
        break;
    case '\'':
        nesting.push_back(Frame{Quoting::Single});
        break;
    case '"':
        nesting.push_back(Frame{Quoting::Double});
        break;
    case '`':
        openBackquote(false);
        break;
    case '{':
        if (afterDollar)
            nesting.push_back(Frame{Quoting::Brace});
        break;
    case '$':
        level.dollar = true;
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
    if (refused_)
        return;
    const char* why = nullptr;
    if (unreadable_)
        why = unreadableWhy_.c_str();
    for (const Level& level : levels_) {
        if (why != nullptr)
            break;
        // After a backslash or "$" the reference would be read as other text.
        if (level.escaped || level.rawBackslash)
            why = "a value right after a backslash";
        else if (level.dollar)
            why = "a value right after a \"$\"";
        else if (level.insideBrace())
            why = "a value inside ${ } or $(( ))";
    }
    if (why != nullptr) {
        refused_ = true;
        refusal_ = why;
        return;
    }
    parameters_ += ' ';
    parameters_ += ShellQuote(value);
    std::string reference = "${" + std::to_string(++count_) + "}";
    // The reference has no backslash or backquote: every backquote level
    // reads it as written, and the innermost one decides its form.
    Level& level = levels_.back();
    if (level.comment || level.top() == Quoting::Double)
        body_ += reference;
    else if (level.top() == Quoting::Single)
        body_ += "'\"" + reference + "\"'";
    else
        body_ += "\"" + reference + "\"";
    if (level.command() && !level.comment)
        level.word += '\0'; // a value is never a keyword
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

std::string ExpandCommandTemplate(const char* command, std::initializer_list<CommandValue> values,
                                  std::string* refusal) {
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
        if (value != nullptr) {
            bool refused = line.Refused();
            line.AppendValue(value->Value);
            if (line.Refused() && !refused && refusal != nullptr)
                *refusal = std::string("%") + c + " at character " + std::to_string(p - command) +
                           ": " + line.RefusalReason();
        } else
            line.AppendText(std::string_view(&c, 1));
    }
    line.AppendText(text);
    return line.Line();
}
