// Masks passwords and SASL credentials in log inserts before any destination sees them.
#include "support/postkit/log_internal.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace postkit::log {
namespace {

constexpr const char* kMask = "****";

// Protocol trace entries: their inserts are lines of a client dialogue.
bool isTraceId(DWORD id) {
    switch (id) {
    case 0:
    case 0x61400103: // >>> %1
    case 0x61400104: // <<< %1
    case 0x61404100: // >>> %2 %3 %4
    case 0x61404101: // <<< %2
    case 0x61404104: // ... %2
        return true;
    default:
        return false;
    }
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

enum class Command { None, Pass, Sasl, Login };

Command commandOf(std::string_view word) {
    if (equalsNoCase(word, "PASS"))
        return Command::Pass;
    if (equalsNoCase(word, "AUTH") || equalsNoCase(word, "AUTHENTICATE"))
        return Command::Sasl;
    if (equalsNoCase(word, "LOGIN"))
        return Command::Login;
    return Command::None;
}

struct Word {
    size_t begin, end;
};

// The blank-separated words of a line; an IMAP quoted string is one word.
std::vector<Word> wordsOf(std::string_view line) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size() || line[i] == '\r' || line[i] == '\n')
            break;
        size_t start = i;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i)
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
            if (i < line.size())
                ++i;
        }
        while (i < line.size() && line[i] != ' ' && line[i] != '\r' && line[i] != '\n')
            ++i;
        words.push_back({start, i});
    }
    return words;
}

// Replaces everything from word `first` to the end of the line (its CRLF
// kept) with the mask; nothing when there is no such word.
void maskFrom(std::string& line, const std::vector<Word>& words, size_t first) {
    if (first >= words.size())
        return;
    size_t end = words.back().end;
    line.replace(words[first].begin, end - words[first].begin, kMask);
}

// The secret arguments of a command word: which word the secret starts at.
size_t secretStart(Command command) {
    return command == Command::Pass ? 0 : 1; // after the mechanism or the user name
}

// Masks a whole command line held in one text ("PASS x", "a1 LOGIN u p",
// ">>> AUTH PLAIN x"); true when it opens a SASL exchange.
bool maskCommandLine(std::string& text) {
    bool sasl = false;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        std::vector<Word> words = wordsOf(line);
        size_t at = 0;
        if (!words.empty()) {
            std::string_view first(line.data() + words[0].begin, words[0].end - words[0].begin);
            if (first == ">>>" || first == "<<<" || first == "...")
                at = 1;
        }
        for (size_t k = at; k < words.size() && k <= at + 1; ++k) {
            std::string_view word(line.data() + words[k].begin, words[k].end - words[k].begin);
            // POP3 and SMTP commands stand first (PASS, AUTH); IMAP ones
            // follow a tag (LOGIN, AUTHENTICATE). So an SMTP reply such as
            // "250 AUTH LOGIN PLAIN" is no command.
            Command command = commandOf(word);
            bool tagged = k > at;
            bool imapWord = equalsNoCase(word, "LOGIN") || equalsNoCase(word, "AUTHENTICATE");
            if (command == Command::None || tagged != imapWord)
                continue;
            if (command == Command::Sasl && k + 1 < words.size())
                sasl = true;
            maskFrom(line, words, k + 1 + secretStart(command));
            break;
        }
        text.replace(lineStart, lineEnd - lineStart, line);
        lineStart = text.find('\n', lineStart);
        if (lineStart == std::string::npos)
            break;
        ++lineStart;
    }
    return sasl;
}

// Connect strings: "PWD=secret;", "Password=secret;", and braced values
// ("PWD={se;cr}}et}"), whose ";" does not end the value.
void maskConnectString(std::string& text) {
    static const std::regex kPassword("\\b(PWD|PASSWORD)=(\\{([^}]|\\}\\})*\\}?|[^;]*)",
                                      std::regex::icase);
    if (text.find('=') != std::string::npos)
        text = std::regex_replace(text, kPassword, "$1=****");
}

bool isServerLine(std::string_view line, bool* endsSasl) {
    auto digits = [&](size_t n) {
        return line.size() >= n && std::all_of(line.begin(), line.begin() + n, [](char c) {
                   return std::isdigit(static_cast<unsigned char>(c));
               });
    };
    *endsSasl = false;
    if (line == "+" || line.starts_with("+ "))
        return true; // a challenge; the exchange goes on
    if (digits(3) && (line.size() == 3 || line[3] == ' ' || line[3] == '-')) {
        *endsSasl = !line.starts_with("334");
        return true;
    }
    if (line.starts_with("+OK") || line.starts_with("-ERR")) {
        *endsSasl = true;
        return true;
    }
    std::vector<Word> words = wordsOf(line);
    if (words.size() >= 2) {
        std::string_view status(line.data() + words[1].begin, words[1].end - words[1].begin);
        if (equalsNoCase(status, "OK") || equalsNoCase(status, "NO") ||
            equalsNoCase(status, "BAD")) {
            *endsSasl = true;
            return true;
        }
    }
    return false;
}

} // namespace

void SecretFilter::apply(DWORD messageId, std::vector<std::string>& inserts) {
    bool startsSasl = false;
    for (size_t i = 0; i < inserts.size(); ++i) {
        std::string& insert = inserts[i];
        maskConnectString(insert);
        startsSasl |= maskCommandLine(insert);
        // A command word alone, its arguments in the next insert (">>> %2 %3 %4").
        std::string_view word = insert;
        while (!word.empty() && (word.back() == ' ' || word.back() == '\r' || word.back() == '\n'))
            word.remove_suffix(1);
        Command command = commandOf(word);
        if (command != Command::None && i + 1 < inserts.size()) {
            std::string& args = inserts[i + 1];
            std::vector<Word> words = wordsOf(args);
            if (command == Command::Sasl && !words.empty())
                startsSasl = true;
            maskFrom(args, words, secretStart(command));
            ++i;
        }
    }
    if (messageId == 0xE1404300 && !inserts.empty()) {
        // An over-long password change command: only its tag and verb are kept.
        std::vector<Word> words = wordsOf(inserts[0]);
        maskFrom(inserts[0], words, 2);
    }
    if (!isTraceId(messageId))
        return;
    if (startsSasl) {
        inSasl_ = true;
        return;
    }
    if (!inSasl_)
        return;
    // Inside a SASL exchange every client line is a credential.
    size_t first = messageId == 0 ? 1 : 0;
    std::string line;
    for (size_t i = first; i < inserts.size(); ++i) {
        if (inserts[i].empty())
            continue;
        if (!line.empty())
            line += ' ';
        line += inserts[i];
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.empty())
        return;
    bool endsSasl = false;
    if (isServerLine(line, &endsSasl)) {
        inSasl_ = !endsSasl;
        return;
    }
    for (size_t i = first; i < inserts.size(); ++i)
        if (!inserts[i].empty())
            inserts[i] = kMask;
}

} // namespace postkit::log
