// Parsing and running a list's header script over a posting's header list.
#include "services/outbearer/lists/header_script.h"

#include <cstring>

#include "platform/ascii.h"

namespace outbearer {

namespace {

// Arguments counts the fixed words too: REWRITE takes name, "AS" and template, hence 3. It must
// not exceed the size of HeaderScriptCommand::Args, which parseCommand fills without a check.
struct HeaderScriptKeyword {
    const char* Name;
    int Type;
    int Arguments;
};

// Searched in this order.
constexpr HeaderScriptKeyword kKeywords[] = {
    {"ADD", ScriptAdd, 1},           {"REMOVE", ScriptRemove, 1},
    {"REWRITE", ScriptRewrite, 3},   {"IFPRESENT", ScriptIfPresent, 3},
    {"IFABSENT", ScriptIfAbsent, 3}, {"IFCONTAINS", ScriptIfContains, 4},
    {"ABORT", ScriptAbort, 1},       {"CLEANFROM", ScriptCleanFrom, 2},
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Unlike isSpace this leaves out line ends, so skipping blanks before an argument does not run on
// into the next line.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimEnd(std::string_view text) {
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// The argument's text; empty when it is missing.
const std::string& text(const std::optional<std::string>& arg) {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string none;
    return arg ? *arg : none;
}

bool is(const std::optional<std::string>& arg, const char* word) {
    return arg && mv::ascii::equalsNoCase(*arg, word);
}

// One command from the cursor; false at the end of the text.
bool parseCommand(std::string_view text, size_t& at, HeaderScriptCommand* command) {
    // Skips blank lines and indentation before a command.
    while (at < text.size() && isSpace(text[at]))
        ++at;
    if (at == text.size())
        return false;
    int count = 1;
    if (text[at] == ':') {
        command->Type = ScriptLabel;
        ++at;
    } else {
        // Without a keyword the cursor stays put and count stays 1, so the whole line, comment
        // lines included, becomes the first argument.
        command->Type = ScriptInvalid;
        for (const HeaderScriptKeyword& k : kKeywords) {
            size_t n = std::strlen(k.Name);
            if (!mv::ascii::startsWithNoCase(text.substr(at), k.Name))
                continue;
            // The keyword must be a whole word: "ADDRESS x" is not an ADD.
            if (at + n < text.size() && !isSpace(text[at + n]))
                continue;
            command->Type = k.Type;
            count = k.Arguments;
            // Steps over the keyword and the character behind it; the minimum keeps the cursor in
            // range when the keyword ends the text.
            at = std::min(at + n + 1, text.size());
            break;
        }
    }
    for (int i = 0; i < count; ++i) {
        while (at < text.size() && isBlank(text[at]))
            ++at;
        bool last = i == count - 1;
        size_t end = at;
        // Only the last argument may contain blanks: "REWRITE Subject: AS [list] %v" gives
        // "Subject:", "AS" and "[list] %v".
        while (end < text.size() && text[end] != '\n' && (last || !isBlank(text[end])))
            ++end;
        if (end < text.size() && text[end] == '\n')
            ++end; // the line feed belongs to the argument
        std::string arg(text.substr(at, end - at));
        // Without its CRs a script with CR LF line ends yields the same labels and names as one
        // with plain line feeds.
        std::erase(arg, '\r');
        // When the text runs out, the remaining arguments become empty strings rather than
        // nullopt, so users of Args have to allow for both.
        command->Args[i] = std::move(arg);
        at = end;
    }
    return true;
}

} // namespace

HeaderScript ParseHeaderScript(std::string_view text) {
    HeaderScript script;
    size_t at = 0;
    // The reset gives each command fresh arguments, so none are left over from the one before.
    for (HeaderScriptCommand command; parseCommand(text, at, &command); command = {})
        script.push_back(std::move(command));
    return script;
}

std::optional<size_t> FindScriptLabel(const HeaderScript& script, size_t from,
                                      std::string_view name) {
    if (name.empty())
        return std::nullopt;
    for (size_t i = from; i < script.size(); ++i)
        if (script[i].Type == ScriptLabel && script[i].Args[0] &&
            mv::ascii::equalsNoCase(*script[i].Args[0], name))
            return i;
    return std::nullopt;
}

HeaderScriptEnd HeaderScriptInterpreter(HeaderList& list, std::string_view source, bool trusted,
                                        bool* aborted, char* address, size_t addressSize,
                                        time_t now) {
    *aborted = false;
    // The address reads as an empty string unless an ABORT is reached.
    if (address != nullptr && addressSize > 0)
        address[0] = '\0';
    if (source.empty())
        return HeaderScriptEnd::Finished;
    HeaderScript script = ParseHeaderScript(source);
    int jumps = 0;
    size_t pc = 0;
    // Commands edit the list directly as they run, so whichever way the run ends, the edits made
    // before it remain. A command that jumps only sets target; the move itself is made below the
    // switch.
    while (pc < script.size()) {
        const HeaderScriptCommand& c = script[pc];
        const auto& a = c.Args;
        std::optional<std::string> target; // set when the command jumps
        switch (c.Type) {
        case ScriptAdd:
            // A refused ADD has left the list unchanged, so the field recorded here is its only
            // trace: "ADD hello" leaves "X-Invalid-header-command: ADD hello".
            if (!AddHeaderLine(list, text(a[0]), now))
                AppendHeader(
                    list, "X-Invalid-header-command:", "ADD " + std::string(trimEnd(text(a[0]))));
            break;
        case ScriptRemove:
            // The argument still has its line feed, and with it the name would not match.
            RemoveHeaders(list, trimEnd(text(a[0])));
            break;
        case ScriptRewrite:
            if (is(a[1], "AS"))
                RewriteHeader(list, text(a[0]), text(a[2]), now);
            break;
        case ScriptIfPresent:
        case ScriptIfAbsent: {
            bool present = FindHeader(list, text(a[0]), 1) != nullptr;
            // One comparison serves both commands: IFPRESENT jumps when the field is there,
            // IFABSENT when it is not.
            if (present == (c.Type == ScriptIfPresent) && is(a[1], "GOTO"))
                target = a[2];
            break;
        }
        case ScriptIfContains: {
            HeaderLine* field = FindHeader(list, text(a[0]), 1);
            if (field == nullptr || !a[1] || a[1]->empty() || !a[3] || a[3]->empty())
                break;
            size_t colon = field->Text.find(':');
            // The search begins at the colon, so the field's name cannot satisfy it, and unlike
            // the name match it is case-sensitive.
            if (colon != std::string::npos && field->Text.find(*a[1], colon) != std::string::npos &&
                is(a[2], "GOTO"))
                target = a[3];
            break;
        }
        case ScriptAbort: {
            *aborted = true;
            std::string_view to = trimEnd(text(a[0]));
            if (address != nullptr && addressSize > 0) {
                // One byte is kept for the NUL: with addressSize 8, "owner@example" is cut to
                // "owner@e".
                size_t n = std::min(to.size(), addressSize - 1);
                std::memcpy(address, to.data(), n);
                address[n] = '\0';
            }
            return HeaderScriptEnd::Aborted;
        }
        case ScriptCleanFrom:
            CleanHeaderValue(list, text(a[0]), text(a[1]));
            break;
        case ScriptLabel:
            break;
        default: {
            const std::string& line = text(a[0]);
            // Comment lines reach this case as well, since the parser gives them no type of their
            // own; the ";" keeps them from being reported.
            if (!line.empty() && line[0] != ';')
                AppendHeader(list, "X-Invalid-header-command:", line);
            break;
        }
        }
        if (!target) {
            ++pc;
            continue;
        }
        // Jumps 1 to 1000 pass and the next one ends the run, which stops a trusted script that
        // loops backwards.
        if (jumps++ == kMaxScriptJumps)
            return HeaderScriptEnd::JumpLimit;
        // A trusted script searches from the top, so of several equal labels it gets the first in
        // the script; an untrusted one gets the next below the jump and cannot loop.
        std::optional<size_t> label = FindScriptLabel(script, trusted ? 0 : pc, *target);
        // A jump to a label that is not found ends the run instead of going on with the next
        // command.
        if (!label)
            return HeaderScriptEnd::Finished;
        // Continues behind the label; if the label was the last command, the loop ends.
        pc = *label + 1;
    }
    return HeaderScriptEnd::Finished;
}

} // namespace outbearer
