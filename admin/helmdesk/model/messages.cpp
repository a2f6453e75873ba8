// The console's message texts and its one error box's layout.
#include "admin/helmdesk/model/messages.h"

#include "admin/helmdesk/model/strings.h"
#include "platform/gui/error_layout.h"

namespace helmdesk {

namespace {

// The system text broken into lines of at most 50 characters at blanks, as
// the error box has always shown it.
std::string wrapAt50(const std::string& text) {
    std::string out, line;
    size_t start = 0;
    // A final piece without a following blank still goes through the loop, and empty text makes
    // one pass that adds nothing. Of two blanks in a row the second yields an empty word, so the
    // spacing inside a line is kept.
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        std::string word = text.substr(start, end == std::string::npos ? end : end - start);
        // The joining blank counts: a line of 45 characters takes a word of 4 (45 + 1 + 4 = 50),
        // but a word of 5 starts the next line. A single word longer than 50 is never split.
        if (!line.empty() && line.size() + 1 + word.size() > 50) {
            out += line + "\n";
            line = word;
        } else {
            line += (line.empty() ? "" : " ") + word;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out + line;
}

} // namespace

Message Warning(unsigned id, std::vector<std::string> inserts) {
    Message m;
    m.id = id;
    m.inserts = std::move(inserts);
    m.style = kBoxIconWarning;
    return m;
}

Message ErrorBox(DWORD code, unsigned id, std::vector<std::string> inserts, unsigned style) {
    Message m;
    m.id = id;
    m.inserts = std::move(inserts);
    m.style = style;
    // The flag, not the code's value, makes MessageText add the error lines, so a code of 0 is
    // still shown.
    m.withCode = true;
    m.code = code;
    return m;
}

std::string ReportErrorText(DWORD code, unsigned id, const std::string* first,
                            const std::string* second) {
    std::string system = wrapAt50(mvgui::systemErrorText(code));
    std::string codeText = mvgui::errorCodeText(code);
    std::string suffix = FormatInserts(ConsoleString(59242), &codeText, &system);
    return FormatInserts(ConsoleString(id), first, second) + suffix;
}

std::string MessageText(const Message& message) {
    // An absent insert is passed as null rather than as an empty string; inserts after the second
    // are ignored.
    const std::string* first = message.inserts.size() > 0 ? &message.inserts[0] : nullptr;
    const std::string* second = message.inserts.size() > 1 ? &message.inserts[1] : nullptr;
    if (message.withCode)
        return ReportErrorText(message.code, message.id, first, second);
    return FormatInserts(ConsoleString(message.id), first, second);
}

} // namespace helmdesk
