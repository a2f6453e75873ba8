// Masks passwords and SASL credentials in log inserts before any destination sees them.
#include "support/postkit/log_internal.h"
#include "support/postkit/messages.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string_view>

namespace postkit::log {
namespace {

constexpr const char* kMask = "****";

// Protocol trace entries: their inserts are lines of a client dialogue.
bool isTraceId(DWORD id) {
    switch (id) {
    case 0:
    case kMsgLineReceived:        // >>> %1
    case kMsgLineSent:            // <<< %1
    case kMsgImapCommandReceived: // >>> %2 %3 %4
    case kMsgImapResponseSent:    // <<< %2
    case kMsgImapContinued:       // ... %2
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

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// Pass: the first argument is the secret; Login: the second (after the
// user); Sasl: the exchange that follows is; Property: the second when the
// first names the property "Password".
enum class Command { None, Pass, Sasl, Login, Property };

Command commandOf(std::string_view word) {
    if (equalsNoCase(word, "PASS") || equalsNoCase(word, "NEWPASS") ||
        equalsNoCase(word, "NEW_PASSWORD"))
        return Command::Pass;
    if (equalsNoCase(word, "AUTH") || equalsNoCase(word, "AUTHENTICATE"))
        return Command::Sasl;
    if (equalsNoCase(word, "LOGIN") || equalsNoCase(word, "ALOGIN"))
        return Command::Login;
    if (equalsNoCase(word, "SET_MAILBOX_PROPERTY") || equalsNoCase(word, "SET_ROSTER_PROPERTY"))
        return Command::Property;
    return Command::None;
}

// Where a command stands: POP3 and SMTP ones first (PASS, AUTH), IMAP ones
// after a tag (LOGIN, AUTHENTICATE), the management protocol's first or
// after a tag (LOGIN, ALOGIN, AUTHENTICATE, NEWPASS, NEW_PASSWORD, the
// property setters). So an SMTP reply such as "250 AUTH LOGIN PLAIN" is no
// command.
bool standsThere(std::string_view word, bool tagged) {
    if (equalsNoCase(word, "PASS") || equalsNoCase(word, "AUTH"))
        return !tagged;
    return true;
}

struct Word {
    size_t begin, end;
};

// The first `most` blank-separated words of a line; an IMAP quoted string is
// one word.
std::vector<Word> wordsOf(std::string_view line, size_t most = SIZE_MAX) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size() && words.size() < most) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i >= line.size() || isLineEnd(line[i]))
            break;
        size_t start = i;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i)
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
            if (i < line.size())
                ++i;
        }
        while (i < line.size() && !isBlank(line[i]) && !isLineEnd(line[i]))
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

// Where the line holding `p` ends, trailing blanks and the line break left out.
size_t lineEndFrom(std::string_view text, size_t p) {
    size_t end = p;
    while (end < text.size() && !isLineEnd(text[end]))
        ++end;
    while (end > p && isBlank(text[end - 1]))
        --end;
    return end;
}

// One IMAP argument: an atom, a quoted string, or a literal "{n}" / "{n+}"
// whose n bytes follow its line break (or a blank, where a trace put them on
// the same line). `complete` is false when the text ends inside the literal.
struct Argument {
    size_t begin, end;
    bool literal = false;
    size_t dataBegin = 0;
    bool complete = true;
};

std::optional<Argument> argumentAt(std::string_view text, size_t p) {
    while (p < text.size() && isBlank(text[p]))
        ++p;
    if (p >= text.size() || isLineEnd(text[p]))
        return std::nullopt;
    Argument arg{p, p};
    if (text[p] == '{') {
        size_t q = p + 1;
        uint64_t length = 0;
        bool digits = false;
        while (q < text.size() && std::isdigit(static_cast<unsigned char>(text[q])) &&
               length < (uint64_t{1} << 40)) {
            length = length * 10 + static_cast<uint64_t>(text[q] - '0');
            digits = true;
            ++q;
        }
        if (q < text.size() && text[q] == '+')
            ++q;
        if (digits && q < text.size() && text[q] == '}') {
            ++q;
            if (text.substr(q, 2) == "\r\n")
                q += 2;
            else if (q < text.size() && (text[q] == '\n' || isBlank(text[q])))
                ++q;
            arg.literal = true;
            arg.dataBegin = q;
            arg.complete = text.size() - q >= length;
            arg.end = arg.complete ? q + static_cast<size_t>(length) : text.size();
            return arg;
        }
    }
    size_t i = p;
    if (text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i)
            if (text[i] == '\\' && i + 1 < text.size())
                ++i;
        if (i < text.size())
            ++i;
    }
    while (i < text.size() && !isBlank(text[i]) && !isLineEnd(text[i]))
        ++i;
    arg.end = i;
    return arg;
}

// Copies the arguments of `command`, which start at p, to out with the secret
// masked; answers where the copy stopped (the end of the secret). *pending
// becomes true when the secret is still to come (a literal that the text ends
// in or before); *sasl when a SASL exchange starts.
size_t maskArguments(std::string_view text, size_t p, Command command, std::string& out,
                     bool* pending, bool* sasl) {
    std::optional<Argument> secret;
    if (command == Command::Pass) {
        secret = argumentAt(text, p);
    } else if (command == Command::Property) {
        std::optional<Argument> name = argumentAt(text, p);
        if (!name || name->literal)
            return p;
        std::string_view word = text.substr(name->begin, name->end - name->begin);
        if (word.size() >= 2 && word.front() == '"' && word.back() == '"')
            word = word.substr(1, word.size() - 2);
        if (!equalsNoCase(word, "Password"))
            return p;
        secret = argumentAt(text, name->end);
    } else {
        // The mechanism or the user name comes first.
        std::optional<Argument> first = argumentAt(text, p);
        if (!first)
            return p;
        if (command == Command::Sasl)
            *sasl = true;
        if (command == Command::Login && first->literal &&
            (!first->complete || first->end == text.size())) {
            *pending = true; // the name's data or the password is in the next line
            return p;
        }
        secret = argumentAt(text, first->end);
    }
    if (!secret)
        return p;
    if (secret->literal && secret->dataBegin >= text.size()) {
        *pending = true; // "{7}" ends the text: the data comes in the next line
        return p;
    }
    if (secret->literal) {
        out.append(text.substr(p, secret->dataBegin - p));
        out += kMask;
        if (!secret->complete)
            *pending = true;
        return secret->end;
    }
    out.append(text.substr(p, secret->begin - p));
    out += kMask;
    return lineEndFrom(text, secret->begin);
}

// Masks the commands with credentials in a text of one or more lines ("PASS
// x", "a1 LOGIN u p", ">>> AUTH PLAIN x", "a1 LOGIN u {6}" CRLF "secret");
// true when it opens a SASL exchange. One pass, whatever the text's size.
bool maskCommandLines(std::string& text, bool* pending) {
    bool sasl = false;
    bool changed = false;
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lineEnd = text.find('\n', pos);
        lineEnd = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
        std::string_view line(text.data() + pos, lineEnd - pos);
        std::vector<Word> words = wordsOf(line, 3);
        size_t at = 0;
        if (!words.empty()) {
            std::string_view first(line.data() + words[0].begin, words[0].end - words[0].begin);
            if (first == ">>>" || first == "<<<" || first == "...")
                at = 1;
        }
        size_t next = lineEnd;
        bool copied = false;
        for (size_t k = at; k < words.size() && k <= at + 1; ++k) {
            std::string_view word(line.data() + words[k].begin, words[k].end - words[k].begin);
            Command command = commandOf(word);
            if (command == Command::None || !standsThere(word, k > at))
                continue;
            size_t argsAt = pos + words[k].end;
            std::string masked(text, pos, argsAt - pos);
            size_t stop = maskArguments(text, argsAt, command, masked, pending, &sasl);
            if (stop != argsAt) {
                // The rest of the line the secret ended in is kept as it is.
                next = text.find('\n', stop);
                next = next == std::string::npos ? text.size() : next + 1;
                masked.append(text, stop, next - stop);
                if (!changed) {
                    out.assign(text, 0, pos);
                    changed = true;
                }
                out += masked;
                copied = true;
            }
            break;
        }
        if (changed && !copied)
            out.append(text, pos, lineEnd - pos);
        pos = next;
    }
    if (changed)
        text = std::move(out);
    return sasl;
}

// Connect strings: "PWD=secret;" and "Password=secret;" (the key standing as
// a word of its own, in any case), and braced values ("PWD={se;cr}}et}"),
// whose ";" does not end the value and whose "}}" is a brace.
void maskConnectString(std::string& text) {
    auto isWordChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    std::string out;
    size_t copied = 0;
    bool changed = false;
    for (size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
        size_t keyLength = 0;
        for (std::string_view key : {std::string_view("PWD"), std::string_view("PASSWORD")})
            if (eq >= copied + key.size() &&
                equalsNoCase(std::string_view(text).substr(eq - key.size(), key.size()), key) &&
                (eq == key.size() || !isWordChar(text[eq - key.size() - 1])))
                keyLength = key.size();
        if (keyLength == 0)
            continue;
        size_t end = eq + 1;
        if (end < text.size() && text[end] == '{') {
            for (++end; end < text.size(); ++end) {
                if (text[end] != '}')
                    continue;
                if (end + 1 < text.size() && text[end + 1] == '}') {
                    ++end; // "}}" stands for a brace
                    continue;
                }
                ++end; // the closing brace
                break;
            }
        } else {
            end = text.find(';', eq + 1);
            if (end == std::string::npos)
                end = text.size();
        }
        out.append(text, copied, eq + 1 - copied);
        out += kMask;
        copied = end;
        changed = true;
        if (end == text.size())
            break;
        eq = end;
    }
    if (!changed)
        return;
    out.append(text, copied);
    text = std::move(out);
}

// True when a client line ends by announcing a literal ("bob {6}").
bool endsInLiteral(std::string_view line) {
    while (!line.empty() && (isBlank(line.back()) || isLineEnd(line.back())))
        line.remove_suffix(1);
    if (line.empty() || line.back() != '}')
        return false;
    size_t open = line.rfind('{');
    if (open == std::string_view::npos)
        return false;
    std::string_view inner = line.substr(open + 1, line.size() - open - 2);
    if (!inner.empty() && inner.back() == '+')
        inner.remove_suffix(1);
    return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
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

// A "Password" token (bare or quoted) and the value after it: the value is
// masked (a property listing, a reply naming a list's password).
bool maskPasswordValues(std::string& text) {
    bool changed = false;
    size_t at = 0;
    while ((at = text.find_first_of("Pp", at)) != std::string::npos) {
        size_t begin = at;
        size_t end = at + 8;
        bool quotedName =
            begin > 0 && text[begin - 1] == '"' && end < text.size() && text[end] == '"';
        std::string_view word = std::string_view(text).substr(begin, 8);
        bool boundaryBefore =
            begin == 0 || isBlank(text[begin - 1]) || text[begin - 1] == '(' ||
            (quotedName && (begin == 1 || isBlank(text[begin - 2]) || text[begin - 2] == '('));
        size_t after = quotedName ? end + 1 : end;
        if (!equalsNoCase(word, "Password") || !boundaryBefore || after >= text.size() ||
            !isBlank(text[after])) {
            ++at;
            continue;
        }
        std::optional<Argument> value = argumentAt(text, after);
        if (!value) {
            at = after;
            continue;
        }
        size_t from = value->literal ? value->dataBegin : value->begin;
        size_t to = value->end;
        // A value that ends its list keeps the list's closing parenthesis.
        while (!value->literal && to > from && text[to - 1] == ')')
            --to;
        text.replace(from, to - from, kMask);
        changed = true;
        at = from + std::strlen(kMask);
    }
    return changed;
}

// "[tag] GET_MAILBOX_PROPERTY Password" (or a list's): its reply is the value.
bool asksForPassword(std::string_view line) {
    std::vector<Word> words = wordsOf(line, 3);
    for (size_t k = 0; k + 1 < words.size() && k <= 1; ++k) {
        std::string_view word = line.substr(words[k].begin, words[k].end - words[k].begin);
        if (!equalsNoCase(word, "GET_MAILBOX_PROPERTY") &&
            !equalsNoCase(word, "GET_ROSTER_PROPERTY"))
            continue;
        std::string_view name =
            line.substr(words[k + 1].begin, words[k + 1].end - words[k + 1].begin);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
        return equalsNoCase(name, "Password");
    }
    return false;
}

} // namespace

void SecretFilter::apply(DWORD messageId, std::vector<std::string>& inserts) {
    bool literalWasPending = literalPending_;
    literalPending_ = false;
    bool startsSasl = false;
    for (size_t i = 0; i < inserts.size(); ++i) {
        std::string& insert = inserts[i];
        maskConnectString(insert);
        startsSasl |= maskCommandLines(insert, &literalPending_);
        // A command word alone, its arguments in the next insert (">>> %2 %3 %4").
        std::string_view word = insert;
        while (!word.empty() && (isBlank(word.back()) || isLineEnd(word.back())))
            word.remove_suffix(1);
        Command command = commandOf(word);
        if (command != Command::None && i + 1 < inserts.size()) {
            std::string& args = inserts[i + 1];
            std::string masked;
            size_t stop = maskArguments(args, 0, command, masked, &literalPending_, &startsSasl);
            if (stop != 0)
                args = masked + args.substr(stop);
            ++i;
        }
    }
    if (messageId == kMsgImapPasswordCommandTooLong && !inserts.empty()) {
        // An over-long password change command: only its tag and verb are kept.
        std::vector<Word> words = wordsOf(inserts[0]);
        maskFrom(inserts[0], words, 2);
    }
    if (!isTraceId(messageId)) {
        literalPending_ |= literalWasPending;
        return;
    }
    for (std::string& insert : inserts)
        maskPasswordValues(insert);
    if (messageId == postkit::kMsgLineReceived && !inserts.empty() && asksForPassword(inserts[0]))
        passwordReplyPending_ = true;
    else if (messageId == postkit::kMsgLineSent && passwordReplyPending_ && !inserts.empty()) {
        // The reply to a request for a password: all but its status line.
        passwordReplyPending_ = false;
        std::string& reply = inserts[0];
        size_t end = reply.size();
        while (end > 0 && isLineEnd(reply[end - 1]))
            --end;
        size_t status = reply.rfind('\n', end == 0 ? 0 : end - 1);
        if (status != std::string::npos)
            reply = std::string(kMask) + "\r\n" + reply.substr(status + 1);
    }
    if (startsSasl) {
        inSasl_ = true;
        return;
    }
    if (!inSasl_ && !literalWasPending)
        return;
    // Inside a SASL exchange every client line is a credential; so is the
    // client line that carries a login literal announced before.
    size_t first = messageId == 0 ? 1 : 0;
    std::string line;
    for (size_t i = first; i < inserts.size(); ++i) {
        if (inserts[i].empty())
            continue;
        if (!line.empty())
            line += ' ';
        line += inserts[i];
    }
    while (!line.empty() && isLineEnd(line.back()))
        line.pop_back();
    if (line.empty()) {
        literalPending_ |= literalWasPending;
        return;
    }
    bool endsSasl = false;
    if (isServerLine(line, &endsSasl)) {
        if (inSasl_)
            inSasl_ = !endsSasl;
        // A continuation ("+ go ahead") comes between a literal's announcement
        // and its data.
        literalPending_ |= literalWasPending && !endsSasl;
        return;
    }
    if (literalWasPending && endsInLiteral(line))
        literalPending_ = true; // "bob {6}": the password is the next line
    for (size_t i = first; i < inserts.size(); ++i)
        if (!inserts[i].empty())
            inserts[i] = kMask;
}

} // namespace postkit::log
