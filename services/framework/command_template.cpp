// Configured command lines: template letters replaced by references to
// positional parameters holding the values.
#include "services/framework/command_template.h"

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

// Follows the template's quoting so a reference is written in the form that
// context needs. Only the template's own text is tracked: values never reach
// the body.
void CommandLineBuilder::track(char c) {
    bool afterDollar = dollar_;
    dollar_ = false;
    if (escaped_) {
        escaped_ = false;
        return;
    }
    switch (quoting()) {
    case Quoting::Single:
        if (c == '\'')
            nesting_.pop_back();
        return;
    case Quoting::Double:
        if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            nesting_.pop_back();
        else if (c == '`')
            nesting_.push_back(Quoting::Backquote);
        else if (c == '(' && afterDollar)
            nesting_.push_back(Quoting::Paren);
        else
            dollar_ = c == '$';
        return;
    case Quoting::Bare:
    case Quoting::Backquote:
    case Quoting::Paren:
        if (c == '\\')
            escaped_ = true;
        else if (c == '\'')
            nesting_.push_back(Quoting::Single);
        else if (c == '"')
            nesting_.push_back(Quoting::Double);
        else if (c == '`' && quoting() == Quoting::Backquote)
            nesting_.pop_back();
        else if (c == '`')
            nesting_.push_back(Quoting::Backquote);
        else if (c == '(')
            nesting_.push_back(Quoting::Paren);
        else if (c == ')' && quoting() == Quoting::Paren)
            nesting_.pop_back();
        else
            dollar_ = c == '$';
        return;
    }
}

void CommandLineBuilder::AppendText(std::string_view text) {
    for (char c : text) {
        body_ += c;
        track(c);
    }
    expandedLength_ += text.size();
}

void CommandLineBuilder::AppendValue(std::string_view value) {
    parameters_ += ' ';
    parameters_ += ShellQuote(value);
    std::string reference = "${" + std::to_string(++count_) + "}";
    switch (quoting()) {
    case Quoting::Single:
        body_ += "'\"" + reference + "\"'";
        break;
    case Quoting::Double:
        body_ += reference;
        break;
    default:
        body_ += "\"" + reference + "\"";
        break;
    }
    escaped_ = false;
    dollar_ = false;
    expandedLength_ += value.size();
}

std::string CommandLineBuilder::Line() const {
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
