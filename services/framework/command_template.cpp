// Configured command lines: template letters replaced by shell-quoted values.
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

std::string ExpandCommandTemplate(const char* command, std::initializer_list<CommandValue> values) {
    std::string out;
    for (const char* p = command; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        char c = p[1];
        if (c == '\0')
            break;
        ++p;
        const CommandValue* value = nullptr;
        for (const CommandValue& v : values)
            if (v.Letter == c)
                value = &v;
        if (value != nullptr)
            out += ShellQuote(value->Value);
        else
            out += c;
    }
    return out;
}
