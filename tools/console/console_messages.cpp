// Formatting and printing of a console tool's numbered texts.
#include "tools/console/console_messages.h"

#include <cstdio>

#include "basekit.h"
#include "platform/error_text.h"

namespace mvtools {

namespace {

// Set in every error code of the suite's own (not a system code).
constexpr DWORD kOwnCodeBit = 0x20000000u;

} // namespace

// The first entry with a matching id wins. An unknown id gives "", so print then writes just a
// line end.
std::string ConsoleMessages::text(unsigned id) const {
    for (const MessageText& m : table_)
        if (m.id == id)
            return m.text;
    return {};
}

// One pass over the stored text, so a "%1" inside an insert is never expanded. A null insert1
// returns before insert2 is looked at.
std::string ConsoleMessages::format(unsigned id, const char* insert1, const char* insert2) const {
    std::string stored = text(id);
    if (insert1 == nullptr)
        return stored;
    std::string out;
    out.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        char c = stored[i];
        char next = i + 1 < stored.size() ? stored[i + 1] : '\0';
        // One character after "%" decides: "%10" gives insert 1 and then "0", "%%1" gives "%" and
        // then insert 1, and a "%" at the end stays as it is.
        bool placeholder =
            c == '%' && ((next >= '0' && next <= '9') || (next >= 'A' && next <= 'Z'));
        if (!placeholder) {
            out += c;
            continue;
        }
        ++i;
        if (next == '1')
            out += insert1;
        else if (next == '2' && insert2 != nullptr)
            out += insert2;
        else
            out += '?';
    }
    return out;
}

void ConsoleMessages::print(unsigned id, const char* insert1, const char* insert2) const {
    std::string line = format(id, insert1, insert2);
    // Written by length, not as a printf format, because texts and inserts may hold "%".
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string ConsoleMessages::errorText(DWORD code) const {
    if (code == 0)
        return {};
    // ownCodes_ may be empty, and calling an empty std::function throws. An empty answer from it
    // falls through to the shared table.
    if ((code & kOwnCodeBit) != 0 && ownCodes_) {
        std::string own = ownCodes_(code);
        if (!own.empty())
            return own;
    }
    const char* words = MvErrorText(code);
    return words != nullptr ? words : std::string();
}

std::string ConsoleMessages::errorInsert(DWORD code) const {
    std::string insert = std::to_string(code);
    std::string reason = errorText(code);
    if (!reason.empty())
        insert += ": " + reason;
    return insert;
}

void ConsoleMessages::printError(unsigned id, const char* insert1, DWORD code) const {
    // A null insert1 must become "", or format would return the raw placeholders and lose the
    // error code.
    print(id, insert1 != nullptr ? insert1 : "", errorInsert(code).c_str());
}

void ConsoleMessages::printVersion() const {
    char version[80] = "";
    GetProductVersionString(nullptr, version, sizeof version);
    print(kVersionText, version);
}

} // namespace mvtools
