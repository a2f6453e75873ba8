// SEARCH and UID SEARCH: the key parser, the evaluator and the text finder.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "services/foldergate/fetch.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/structure_cache.h"

namespace foldergate {

namespace {

// Answers SEARCH and UID SEARCH over the selected folder, in turns bounded by a work budget.
// SearchCommand parses the whole key list first, so that a syntax error is answered before
// anything is matched, then orders the keys by cost, resolves sets and hands out shared answer
// slots. The resulting SearchRequest hangs on the session between turns; ContinueSearch runs one
// turn over it, appends the matching numbers to the session's reply and frees it at the end. For
// each tested message a Message loads structure, header and body on first need, so a cheap key
// that fails spares the file.
constexpr int kMaxNesting = 100;
// Bytes asked of one pread by findInFile; its search window can grow past this by the tail kept
// from the read before.
constexpr size_t kTextWindow = 65536;
// Work per turn: an index-only test costs 1, a structure 8, a file 32.
constexpr unsigned kTurnBudget = 24000;

// Set and Group have no row in kKeys: the parser assigns them to a bare message set and to a list
// in parentheses.
enum class Key {
    All,
    Not,
    Or,
    Header,
    Answered,
    Deleted,
    Flagged,
    Old,
    New,
    Recent,
    Seen,
    Unanswered,
    Undeleted,
    Unflagged,
    Unseen,
    Draft,
    Undraft,
    Keyword,
    Unkeyword,
    Before,
    On,
    Since,
    SentBefore,
    SentOn,
    SentSince,
    Larger,
    Smaller,
    Bcc,
    Body,
    Cc,
    From,
    Subject,
    Text,
    To,
    Uid,
    Set,
    Group,
};

// What the parser reads after the key's name: None reads nothing, Key1 and Key2 read one or two
// whole keys by recursion, Header reads two tokens and the rest read one.
enum class Operand { None, Key1, Key2, Header, Token, Date, Number, String, UidSet };

struct KeyRow {
    const char* Name;
    Key Kind;
    Operand Takes;
};

// The parser takes a word as a message set only after no name here has matched. A new row needs
// its case in evaluateKey, and one in costOf when it reads more than the index, since costOf
// counts unlisted kinds as index-only.
const KeyRow kKeys[] = {
    {"ALL", Key::All, Operand::None},
    {"NOT", Key::Not, Operand::Key1},
    {"OR", Key::Or, Operand::Key2},
    {"HEADER", Key::Header, Operand::Header},
    {"ANSWERED", Key::Answered, Operand::None},
    {"DELETED", Key::Deleted, Operand::None},
    {"FLAGGED", Key::Flagged, Operand::None},
    {"OLD", Key::Old, Operand::None},
    {"NEW", Key::New, Operand::None},
    {"RECENT", Key::Recent, Operand::None},
    {"SEEN", Key::Seen, Operand::None},
    {"UNANSWERED", Key::Unanswered, Operand::None},
    {"UNDELETED", Key::Undeleted, Operand::None},
    {"UNFLAGGED", Key::Unflagged, Operand::None},
    {"UNSEEN", Key::Unseen, Operand::None},
    {"DRAFT", Key::Draft, Operand::None},
    {"UNDRAFT", Key::Undraft, Operand::None},
    {"KEYWORD", Key::Keyword, Operand::Token},
    {"UNKEYWORD", Key::Unkeyword, Operand::Token},
    {"BEFORE", Key::Before, Operand::Date},
    {"ON", Key::On, Operand::Date},
    {"SINCE", Key::Since, Operand::Date},
    {"SENTBEFORE", Key::SentBefore, Operand::Date},
    {"SENTON", Key::SentOn, Operand::Date},
    {"SENTSINCE", Key::SentSince, Operand::Date},
    {"LARGER", Key::Larger, Operand::Number},
    {"SMALLER", Key::Smaller, Operand::Number},
    {"BCC", Key::Bcc, Operand::String},
    {"BODY", Key::Body, Operand::String},
    {"CC", Key::Cc, Operand::String},
    {"FROM", Key::From, Operand::String},
    {"SUBJECT", Key::Subject, Operand::String},
    {"TEXT", Key::Text, Operand::String},
    {"TO", Key::To, Operand::String},
    {"UID", Key::Uid, Operand::UidSet},
};

// What a key needs of the message: the index alone, its structure, its file.
enum Cost { IndexOnly = 0, NeedsStructure = 1, NeedsFile = 2 };

// One node of the search tree. NOT puts a single key into First, OR one into each list, and a
// group its whole list into First. Cost is filled by orderByCost, Memo and Needle by shareWork,
// and sets are resolved by resolveSets, so a key straight from the parser is not ready to be
// evaluated.
struct SearchKey {
    Key Kind = Key::All;
    std::string Name;  // the field name (HEADER), the keyword
    std::string Value; // the string, lower case
    int64_t Number = 0;
    SequenceSet Set;
    std::vector<SearchKey> First; // NOT, OR, a group
    std::vector<SearchKey> Second;
    int Cost = IndexOnly;
    int Memo = -1;   // the answer's slot, shared by identical keys; -1: none
    int Needle = -1; // BODY, TEXT: the body needle's number
};

// Folds ASCII letters alone, whatever the locale. findInFile and containsFolded fold the message
// text in the same way, so bytes of 128 and above have to match exactly.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Days from 1970-01-01 (proleptic Gregorian); a day past its month's end
// runs into the next month.
int64_t daysFromCivil(int64_t y, unsigned m, int64_t d) {
    // Years are counted from March, so that a leap day comes last and January and February belong
    // to the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080,
    // and 4 * 146097 + 135080 - 719468 + 1 - 1 is 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468 + d - 1;
}

// Compares three letters only, in any case, and gives 0 when no month fits. A longer name such as
// "March" is turned away by parseDate, which wants the separator right after the third letter.
int monthOf(const char* name) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int m = 0; m < 12; ++m)
        if (strncasecmp(name, kMonths[m], 3) == 0)
            return m + 1;
    return 0;
}

// "d-Mon-yyyy" (separator '-') or "d Mon yyyy" (' '): the day number, or
// -1 with the reason.
int64_t parseDate(const std::string& text, size_t at, char separator, const char** reason) {
    // For "5-Mar-2020" the day is 5, monthOf gives 3, the year is 2020 and the result is 18326.
    // What follows the year is ignored unless it is a fifth digit, which lets sentDay pass a date
    // with its time and zone still behind it.
    size_t p = at;
    int day = 0;
    size_t begin = p;
    // At most three digits are taken, so day cannot overflow on a long run of digits; a day of 100
    // gets past the separator test and fails the range test below.
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && p - begin < 3)
        day = day * 10 + (text[p++] - '0');
    if (p == begin || p >= text.size() || text[p] != separator) {
        *reason = "No DAY/MONTH separator";
        return -1;
    }
    ++p;
    int month = text.size() - p >= 3 ? monthOf(text.c_str() + p) : 0;
    // The step is taken even when fewer than three bytes are left. p may then lie past the end,
    // which the size test catches before text[p] is read.
    p += 3;
    if (p >= text.size() || text[p] != separator) {
        *reason = month == 0 ? "The date is invalid" : "No MONTH/YEAR separator";
        return -1;
    }
    ++p;
    int year = 0;
    begin = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && p - begin < 5)
        year = year * 10 + (text[p++] - '0');
    // The year loop reads up to five digits so that 20200 is refused and not cut to 2020. Refusing
    // years before 1970 keeps good results at 0 or more and leaves -1 free to mean an error.
    if (day < 1 || day > 31 || month == 0 || p - begin != 4 || year < 1970) {
        *reason = "The date is invalid";
        return -1;
    }
    return daysFromCivil(year, static_cast<unsigned>(month), day);
}

// An RFC 5322 date's own calendar day, with or without the day of the week.
int64_t sentDay(const char* value) {
    // In "Thu, 5 Mar 2020 10:00:00 +0100" the day name is skipped and parseDate reads 5 Mar 2020;
    // hour and zone play no part. A missing or unreadable date gives -1.
    if (value == nullptr)
        return -1;
    std::string text = value;
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    // A comma ends a day name only when it stands within nine bytes, the length of "Wednesday",
    // and the text begins with a letter. A comma further on is left alone.
    size_t comma = text.find(',', at);
    if (comma != std::string::npos && comma - at <= 9 && comma > at &&
        isalpha(static_cast<unsigned char>(text[at])) != 0)
        at = comma + 1;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    // Folding white space may be more than one blank: one is what the reader wants.
    std::string compact;
    for (size_t i = at; i < text.size(); ++i)
        if (text[i] != '\t' && !(text[i] == ' ' && !compact.empty() && compact.back() == ' '))
            compact += text[i];
        else if (text[i] == '\t' && (compact.empty() || compact.back() != ' '))
            compact += ' ';
    const char* reason = nullptr;
    return parseDate(compact, 0, ' ', &reason);
}

// ---- Tokens -------------------------------------------------------------------
struct Token {
    // Atom and String are kept apart because a key name, a number or a set must be an atom, while
    // a search string may be either. Error stands for an unclosed quote or a malformed literal.
    enum Kind { End, Open, Close, Atom, String, Error } Type = End;
    std::string Text;
};

class Tokens {
  public:
    // The text is held by reference and must outlive the reader unchanged. at is the offset where
    // reading starts.
    Tokens(const std::string& text, size_t at) : text_(text), at_(at) {}
    Token Next() {
        while (at_ < text_.size() && text_[at_] == ' ')
            ++at_;
        Token t;
        if (at_ >= text_.size())
            return t;
        char c = text_[at_];
        if (c == '(' || c == ')') {
            ++at_;
            t.Type = c == '(' ? Token::Open : Token::Close;
            return t;
        }
        if (c == '"') {
            t.Type = Token::String;
            for (++at_; at_ < text_.size(); ++at_) {
                char q = text_[at_];
                if (q == '"') {
                    ++at_;
                    return t;
                }
                // The byte after a backslash is taken as it is, so an escaped quote does not end
                // the string.
                if (q == '\\' && at_ + 1 < text_.size())
                    q = text_[++at_];
                t.Text += q;
            }
            t.Type = Token::Error;
            return t;
        }
        // With "{5}", CR LF and "hello", n becomes 5, data moves past the line end and five bytes
        // are taken as they come, so blanks, quotes and parentheses among them are plain text.
        // "{5+}" reads the same way, and a bare LF is accepted as the line end.
        if (c == '{') {
            size_t close = text_.find('}', at_);
            uint64_t n = 0;
            bool digits = close != std::string::npos && close > at_ + 1;
            for (size_t i = at_ + 1; digits && i < close; ++i) {
                if (text_[i] == '+' && i + 1 == close)
                    break;
                // The bound stops before n * 10 + 9 could pass UINT64_MAX, so a long run of digits
                // is an error and not a small wrapped count.
                if (text_[i] < '0' || text_[i] > '9' || n > (UINT64_MAX - 9) / 10)
                    digits = false;
                else
                    n = n * 10 + static_cast<uint64_t>(text_[i] - '0');
            }
            size_t data = digits ? close + 1 : 0;
            if (digits && text_.compare(data, 2, "\r\n") == 0)
                data += 2;
            else if (digits && data < text_.size() && text_[data] == '\n')
                data += 1;
            else
                digits = false;
            // data lies within the text once digits holds, so the subtraction cannot wrap, and a
            // count larger than the bytes left is an error.
            if (!digits || n > text_.size() - data) {
                t.Type = Token::Error;
                return t;
            }
            t.Type = Token::String;
            t.Text = text_.substr(data, static_cast<size_t>(n));
            at_ = data + static_cast<size_t>(n);
            return t;
        }
        // The branches above have taken every byte that stops this loop, so an atom has at least
        // one byte and Next moves on. evaluateKey relies on this when it looks at the first byte
        // of a keyword. A brace inside an atom does not begin a literal.
        size_t begin = at_;
        while (at_ < text_.size() && text_[at_] != ' ' && text_[at_] != '(' && text_[at_] != ')' &&
               text_[at_] != '"')
            ++at_;
        t.Type = Token::Atom;
        t.Text = text_.substr(begin, at_ - begin);
        return t;
    }
    // Reads the whole token and steps back, so a peek costs as much as Next, the copy of its text
    // included.
    Token Peek() {
        size_t keep = at_;
        Token t = Next();
        at_ = keep;
        return t;
    }

  private:
    const std::string& text_;
    size_t at_;
};

// ---- Parser ---------------------------------------------------------------------
class Parser {
  public:
    // The tag and prefix pointers are kept, not copied, and must outlive the parser. The prefix is
    // "UID " or empty and stands before the word SEARCH in the replies.
    Parser(Tokens& tokens, ResponseBuffer& response, const char* tag, const char* prefix)
        : t_(tokens), r_(response), tag_(tag), prefix_(prefix) {}

    // The whole list; false with the reply written.
    bool All(std::vector<SearchKey>* out) {
        // The keys of this list must all hold, as matchList applies them. An Error token is not
        // End, so it reaches one(), which answers it. After a failure out may hold the keys read
        // so far.
        while (t_.Peek().Type != Token::End) {
            SearchKey key;
            if (!one(&key, 0))
                return false;
            out->push_back(std::move(key));
        }
        return true;
    }

  private:
    // Client text must come in as insert, where Printable cuts and cleans it, and not as part of
    // format, where a percent sign would act as a conversion. Formats with only two %s get insert
    // as a surplus argument, which printf ignores.
    bool fail(const char* format, const std::string& insert = "") {
        AppendResponseFormat(r_, format, tag_, prefix_, Printable(insert).c_str());
        return false;
    }

    bool one(SearchKey* key, int depth) {
        // NOT, OR and parentheses each add a level and the top is 0, so 100 is the deepest level
        // accepted. The limit bounds this recursion and also the later ones over the finished
        // tree, such as costOf, signatureOf and matchList.
        if (depth > kMaxNesting)
            return fail("%s BAD %sSEARCH too deeply nested\r\n");
        Token token = t_.Next();
        if (token.Type == Token::Open) {
            key->Kind = Key::Group;
            // Peek leaves the closing parenthesis for the Next after the loop. End is tested here
            // to get its own reply; one() would report it as an unrecognised key.
            while (t_.Peek().Type != Token::Close) {
                if (t_.Peek().Type == Token::End)
                    return fail("%s BAD %sSEARCH missing )\r\n");
                SearchKey inner;
                if (!one(&inner, depth + 1))
                    return false;
                key->First.push_back(std::move(inner));
            }
            t_.Next();
            if (key->First.empty())
                return fail("%s BAD %sSEARCH empty ()\r\n");
            return true;
        }
        if (token.Type != Token::Atom)
            return fail("%s NO %sSEARCH unrecognised search_key '%s'!\r\n", token.Text);
        const KeyRow* row = nullptr;
        for (const KeyRow& candidate : kKeys)
            if (strcasecmp(candidate.Name, token.Text.c_str()) == 0)
                row = &candidate;
        if (row == nullptr) {
            // A word that names no key may be a message set such as 2:4. Its text goes into Name
            // because signatureOf compares Name and not Set: without it, two groups that differ
            // only in their sets would share one answer.
            if (key->Set.Parse(token.Text)) {
                key->Kind = Key::Set;
                key->Name = token.Text;
                return true;
            }
            return fail("%s NO %sSEARCH unrecognised search_key '%s'!\r\n", token.Text);
        }
        key->Kind = row->Kind;
        switch (row->Takes) {
        case Operand::None:
            return true;
        case Operand::Key1: {
            SearchKey inner;
            if (!one(&inner, depth + 1))
                return false;
            key->First.push_back(std::move(inner));
            return true;
        }
        case Operand::Key2: {
            SearchKey a, b;
            // When a fails its reply is already written, so b must not be parsed as well, or a
            // second reply could follow the first.
            if (!one(&a, depth + 1) || !one(&b, depth + 1))
                return false;
            key->First.push_back(std::move(a));
            key->Second.push_back(std::move(b));
            return true;
        }
        case Operand::Header: {
            Token name = t_.Next();
            if (name.Type != Token::Atom && name.Type != Token::String)
                return fail("%s NO %sSEARCH bad/missing header name: %s\r\n", "unknown error");
            Token value = t_.Next();
            if (value.Type != Token::Atom && value.Type != Token::String)
                return fail("%s NO %sSEARCH bad/missing contents: %s\r\n", "unknown error");
            key->Name = name.Text;
            // Folded once here, since the searches expect a lower-case needle and fold only the
            // message's side. The field name keeps its case and is compared without regard to it.
            key->Value = lower(value.Text);
            return true;
        }
        case Operand::Token: {
            Token name = t_.Next();
            if (name.Type != Token::Atom)
                return fail("%s NO %sSEARCH bad keyword\r\n");
            key->Name = name.Text;
            return true;
        }
        case Operand::Date: {
            Token date = t_.Next();
            if (date.Type != Token::Atom && date.Type != Token::String)
                return fail("%s NO %sSEARCH missing date\r\n");
            const char* reason = "The date is invalid";
            key->Number = parseDate(date.Text, 0, '-', &reason);
            if (key->Number < 0)
                return fail("%s NO %sSEARCH bad date format: %s\r\n", reason);
            return true;
        }
        case Operand::Number: {
            Token number = t_.Next();
            // At most ten characters, all of them digits, so stoll can neither throw nor overflow:
            // the largest value is 9999999999.
            if (number.Type != Token::Atom || number.Text.empty() || number.Text.size() > 10 ||
                number.Text.find_first_not_of("0123456789") != std::string::npos)
                return fail("%s NO %sSEARCH missing size for %s\r\n", row->Name);
            key->Number = std::stoll(number.Text);
            return true;
        }
        case Operand::String: {
            Token value = t_.Next();
            // The key's name becomes part of the format itself. It comes from kKeys, where no name
            // holds a percent sign.
            if (value.Type != Token::Atom && value.Type != Token::String)
                return fail(
                    ("%s NO %sSEARCH error parsing " + std::string(row->Name) + ": %s\r\n").c_str(),
                    "unknown error");
            key->Value = lower(value.Text);
            return true;
        }
        case Operand::UidSet: {
            Token set = t_.Next();
            if (set.Type != Token::Atom || !key->Set.Parse(set.Text))
                return fail("%s NO %sSEARCH bad/missing message set %s\r\n", "?");
            key->Name = set.Text;
            return true;
        }
        }
        return true;
    }

    Tokens& t_;
    ResponseBuffer& r_;
    const char* tag_;
    const char* prefix_;
};

// Stores in the key the highest cost found in it or in the keys inside it, so a group with one
// BODY counts as a file read. shareWork and runSearch read Cost and must come later.
int costOf(SearchKey& key) {
    int cost = IndexOnly;
    switch (key.Kind) {
    case Key::Larger:
    case Key::Smaller:
    case Key::SentBefore:
    case Key::SentOn:
    case Key::SentSince:
        cost = NeedsStructure;
        break;
    case Key::Header:
    case Key::Bcc:
    case Key::Body:
    case Key::Cc:
    case Key::From:
    case Key::Subject:
    case Key::Text:
    case Key::To:
        cost = NeedsFile;
        break;
    default:
        break;
    }
    for (SearchKey& inner : key.First)
        cost = std::max(cost, costOf(inner));
    for (SearchKey& inner : key.Second)
        cost = std::max(cost, costOf(inner));
    key.Cost = cost;
    return cost;
}

// Cheapest first: a list holds when every key does, in any order.
void orderByCost(std::vector<SearchKey>& keys) {
    for (SearchKey& key : keys) {
        costOf(key);
        orderByCost(key.First);
        orderByCost(key.Second);
    }
    // The sort is stable, so keys of equal cost keep the client's order. For BODY "x" SEEN the
    // flag is tested first, and the body of an unseen message is not read. The two sides of an OR
    // are sorted each on its own and do not change places.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const SearchKey& a, const SearchKey& b) { return a.Cost < b.Cost; });
}

// ---- Text -----------------------------------------------------------------------
// Case-folded search of the needles (lower case) in [from, to) of the file,
// read once: found[i] is set for each needle met. True once all are found.
bool findInFile(int fd, uint64_t from, uint64_t to, const std::vector<std::string>& needles,
                std::vector<uint8_t>& found) {
    // left counts the needles still sought and longest is the greatest length among those not met
    // by earlier calls. found carries over from call to call, which is how readBody gathers hits
    // across parts.
    size_t left = 0;
    size_t longest = 0;
    for (size_t i = 0; i < needles.size(); ++i) {
        if (found[i] != 0)
            continue;
        // An empty string is met by any range that has bytes, without a read; in an empty range it
        // stays unfound.
        if (needles[i].empty() && from < to)
            found[i] = 1;
        else
            ++left;
        longest = std::max(longest, needles[i].size());
    }
    if (left == 0)
        return true;
    std::string window;
    std::unique_ptr<char[]> buffer(new char[kTextWindow]);
    uint64_t at = from;
    while (at < to) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kTextWindow, to - at));
        ssize_t n = pread(fd, buffer.get(), want, static_cast<off_t>(at));
        // An interrupted read is tried again at the same offset. Another error or an early end of
        // the file stops the search, and the hits already in found stay.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<uint64_t>(n);
        // The tail kept from the round before is folded already, so folding starts at the new
        // bytes.
        size_t fresh = window.size();
        window.append(buffer.get(), static_cast<size_t>(n));
        for (size_t c = fresh; c < window.size(); ++c)
            if (window[c] >= 'A' && window[c] <= 'Z')
                window[c] = static_cast<char>(window[c] - 'A' + 'a');
        for (size_t i = 0; i < needles.size(); ++i) {
            if (found[i] != 0 || window.find(needles[i]) == std::string::npos)
                continue;
            found[i] = 1;
            if (--left == 0)
                return true;
        }
        // What could begin a match that crosses into the next window.
        size_t keep = std::min(window.size(), longest - 1);
        // With "hello" as the longest needle 4 bytes stay, so "hell" at the end of one read and
        // "o" at the start of the next still meet. longest is at least 1 here: an empty needle
        // stays sought only when the range is empty, and then the loop does not run.
        window.erase(0, window.size() - keep);
    }
    return false;
}

// Whether text holds needle (lower case), letters of either case alike.
bool containsFolded(std::string_view text, const std::string& needle) {
    // An empty needle is in any text, so HEADER with an empty string asks only whether the field
    // is there.
    if (needle.empty())
        return true;
    if (text.size() < needle.size())
        return false;
    char first = needle[0];
    char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    // The size test above keeps this subtraction from wrapping. At i == last the needle ends
    // exactly where text does, so text[i + k] stays in range.
    size_t last = text.size() - needle.size();
    for (size_t i = 0; i <= last; ++i) {
        if (text[i] != first && text[i] != other)
            continue;
        size_t k = 1;
        while (k < needle.size()) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != needle[k])
                break;
            ++k;
        }
        if (k == needle.size())
            return true;
    }
    return false;
}

// What is known of the one message under test; runSearch builds a new one for each. The Tried and
// Read flags record the attempt and not its success, so a failed load is not repeated for the next
// key. The destructor closes Fd, so a Message must not be copied.
struct Message {
    ImapSession* Session;
    FolderView* View;
    int32_t Number;
    const FolderIndexEntry* Entry;
    uint16_t Flags;
    const uint8_t* Keywords;
    uint32_t LastUid;
    int32_t Count;
    const MessageStructure* Structure = nullptr;
    std::shared_ptr<const MessageStructure> Kept; // when Structure came from the shared cache
    bool StructureTried = false;
    int Fd = -1;
    bool FdTried = false;
    std::string Header;                          // the header region, when read from the file
    std::shared_ptr<const std::string> KeptHead; // when it came from the shared cache
    std::string_view Head;                       // the header region, wherever it is
    bool HeaderRead = false;
    bool HeadFound = false;
    // The search's body needles and which of them the body holds, read
    // once for them all on first need.
    const std::vector<std::string>* Needles = nullptr;
    std::vector<uint8_t> BodyHits;
    bool BodyRead = false;
    std::vector<int8_t>* Memo = nullptr; // answers of memoised keys, -1: not yet

    ~Message() {
        if (Fd >= 0)
            close(Fd);
    }
    int fd() {
        // O_NOFOLLOW makes the open fail when the name is a symbolic link; fileStat keeps to the
        // same rule by not following links and accepting regular files only.
        if (!FdTried) {
            FdTried = true;
            Fd = openat(View->Folder->DirectoryFd, Entry->FileName,
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        return Fd;
    }
    const MessageStructure* structure() {
        if (!StructureTried) {
            StructureTried = true;
            Structure = GetCachedMessageStructure(View, Number, fd());
        }
        return Structure;
    }
    // The message file's stat: as the view found it while the directory
    // stays unchanged, else one stat.
    bool fileStat(struct stat* st) {
        if (View->Checked.Find(Entry->Uid, st))
            return true;
        if (fstatat(View->Folder->DirectoryFd, Entry->FileName, st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st->st_mode))
            return false;
        View->Checked.Note(Entry->Uid, *st);
        return true;
    }
    // The header the folder's header file or the process keeps for this
    // very file, so a header search need not open it; false when neither has it.
    bool useKeptHead() {
        struct stat st {};
        // The caches are asked only while structure() has not run, because a hit in the shared one
        // would replace the Structure it set.
        if (StructureTried || !fileStat(&st))
            return false;
        if (View->Heads.Find(Entry->Uid, st, &Head))
            return true;
        SharedMessage kept = FindSharedMessage(st, Entry->Uid);
        if (kept.Structure == nullptr || kept.Head == nullptr)
            return false;
        // KeptHead and Kept keep the shared objects alive, since Head and Structure only point
        // into them. Marking the structure as tried spares a later structure() call the opening of
        // the file.
        KeptHead = std::move(kept.Head);
        Head = *KeptHead;
        Kept = std::move(kept.Structure);
        Structure = Kept.get();
        StructureTried = true;
        View->Heads.Add(View->Folder->DirectoryFd, Entry->Uid, st, Head);
        return true;
    }
    const std::string_view* header() {
        if (HeaderRead)
            return HeadFound ? &Head : nullptr;
        HeaderRead = true;
        // A kept header answers without the file being opened. Only when there is none does the
        // code below parse the structure and read the region between the message's start and its
        // body.
        if (useKeptHead()) {
            HeadFound = true;
            return &Head;
        }
        const MessageStructure* s = structure();
        if (s == nullptr || fd() < 0)
            return nullptr;
        const PartRecord& top = s->Records[0];
        Header.resize(top.BodyStart - top.Start);
        size_t done = 0;
        while (done < Header.size()) {
            ssize_t n = pread(Fd, &Header[done], Header.size() - done,
                              static_cast<off_t>(top.Start + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        struct stat st {};
        // Noted for later searches only when the whole region was read. The stat comes from the
        // descriptor that gave the bytes, so it describes this very file even if its name has
        // since come to mean another.
        if (done == Header.size() && fstat(Fd, &st) == 0)
            View->Heads.Add(View->Folder->DirectoryFd, Entry->Uid, st, Header);
        // The resize must come before Head is set, as Head points into this string. After a short
        // read the bytes that did arrive are still searched.
        Header.resize(done);
        Head = Header;
        HeadFound = true;
        return &Head;
    }
};

bool isAddressField(const std::string& name) {
    for (const char* field : {"From", "To", "Cc", "Bcc", "Sender", "Reply-To"})
        if (strcasecmp(name.c_str(), field) == 0)
            return true;
    return false;
}

// A header field (whole name, any case) whose value holds the string.
bool matchHeaderField(Message& m, const std::string& name, const std::string& value) {
    const std::string_view* header = m.header();
    if (header == nullptr)
        return false;
    std::string_view h = *header;
    size_t at = 0;
    while (at < h.size()) {
        size_t end = at;
        // A field: its line and every line that begins with a blank or a tab.
        for (;;) {
            // For "Subject: a" CR LF, " b" CR LF the first line ends at 12, where a blank stands,
            // so the loop goes on and the field ends at 16.
            size_t lf = h.find('\n', end);
            end = lf == std::string_view::npos ? h.size() : lf + 1;
            if (end >= h.size() || (h[end] != ' ' && h[end] != '\t'))
                break;
        }
        std::string_view field = h.substr(at, end - at);
        at = end;
        // A blank line closes the header, and nothing after it is taken for a field.
        if (field == "\r\n" || field == "\n")
            break;
        size_t colon = field.find(':');
        // The length must agree as well as the letters, so "To" does not match a longer name that
        // begins with it. When a field occurs more than once, each is tried until one holds the
        // value.
        if (colon == std::string_view::npos || colon != name.size() ||
            strncasecmp(field.data(), name.c_str(), colon) != 0)
            continue;
        size_t v = colon + 1;
        while (v < field.size() && (field[v] == ' ' || field[v] == '\t'))
            ++v;
        std::string_view text = field.substr(v);
        // Addresses with comments match as "Name <local@domain>", the
        // comments gone; others as they stand.
        if (isAddressField(name) && text.find('(') != std::string_view::npos) {
            if (containsFolded(AddressSearchText(std::string(text)), value))
                return true;
            continue;
        }
        // A folded value matches unfolded; one line is matched in place.
        size_t lf = text.find('\n');
        // The line end that closes the field does not count as a fold; only text after a line feed
        // does.
        bool folded = lf != std::string_view::npos && lf + 1 < text.size();
        std::string unfolded = folded ? UnfoldField(text) : std::string();
        if (containsFolded(folded ? std::string_view(unfolded) : text, value))
            return true;
    }
    return false;
}

// The leaves a body search reads: text and message parts, and a multipart
// the parser left whole (nested past its depth or record bounds, or without
// a boundary), read as it stands, as FETCH shows it.
bool isSearchedLeaf(const MessageStructure& s, const PartRecord& record) {
    // A part with children is left out because the children have their own records, and the same
    // bytes would be read twice. A part with no type given is searched; an image, say, is not.
    if (record.FirstChild != 0)
        return false;
    const char* type = s.Text(record.Type);
    return type == nullptr || strcasecmp(type, "text") == 0 || strcasecmp(type, "message") == 0 ||
           strcasecmp(type, "multipart") == 0;
}

void readBody(Message& m) {
    const std::vector<std::string>& needles = *m.Needles;
    // Sized before the early returns, so matchBody can index it even when the structure or the
    // file could not be had. Every needle then counts as not found.
    m.BodyHits.assign(needles.size(), 0);
    const MessageStructure* s = m.structure();
    if (s == nullptr || m.fd() < 0)
        return;
    const PartRecord& top = s->Records[0];
    uint64_t end = uint64_t{top.Start} + top.Length;
    // A message with a single record is read from that record. The three bytes come off only when
    // the region is that long, so end cannot fall below BodyStart.
    if (s->Records.size() == 1) {
        // The stored end line is no part of the body.
        if (end >= top.BodyStart + 3)
            end -= 3;
        findInFile(m.Fd, top.BodyStart, end, needles, m.BodyHits);
        return;
    }
    // Record 0 is the whole message, so parts begin at 1. Each is searched on its own, so a string
    // cannot match across two of them. BodyHits gathers hits from part to part, and a true answer
    // means no needle is left to seek.
    for (size_t i = 1; i < s->Records.size(); ++i) {
        const PartRecord& part = s->Records[i];
        if (!isSearchedLeaf(*s, part))
            continue;
        if (findInFile(m.Fd, part.BodyStart, uint64_t{part.Start} + part.Length, needles,
                       m.BodyHits))
            return;
    }
}

bool matchBody(Message& m, int needle) {
    // The first BODY or TEXT key that gets here reads the body for the needles of the whole
    // request; later ones only look up their hit. BodyRead is set first, so an unreadable body is
    // tried once.
    if (!m.BodyRead) {
        m.BodyRead = true;
        readBody(m);
    }
    return m.BodyHits[static_cast<size_t>(needle)] != 0;
}

int64_t internalDay(const FolderIndexEntry* entry) {
    // There are 10000000 ticks in a second and 86400 seconds in a day. C++ division rounds toward
    // zero, so both steps are turned into floors: one tick before the epoch gives second -1, then
    // (-1 - 86399) / 86400 = -1, the day before and not day 0.
    auto ticks = static_cast<int64_t>(EntryInternalDate(*entry) - kFileTimeUnixEpoch);
    int64_t seconds = ticks / 10000000;
    if (ticks < 0 && ticks % 10000000 != 0)
        --seconds;
    return seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
}

// Lets KEYWORD and UNKEYWORD name a system flag in its backslash form. bit is written only when
// the name is found.
bool systemFlagByName(const std::string& name, uint16_t* bit) {
    static const struct {
        const char* Name;
        uint16_t Bit;
    } kNames[] = {{"\\Answered", kFlagAnswered},
                  {"\\Flagged", kFlagFlagged},
                  {"\\Deleted", kFlagDeleted},
                  {"\\Seen", kFlagSeen},
                  {"\\Draft", kFlagDraft}};
    for (const auto& row : kNames)
        if (strcasecmp(name.c_str(), row.Name) == 0) {
            *bit = row.Bit;
            return true;
        }
    return false;
}

bool matchList(Message& m, std::vector<SearchKey>& keys);

bool evaluateKey(Message& m, SearchKey& key);

// Identical keys share a memo slot: each is worked out once per message.
bool matchKey(Message& m, SearchKey& key) {
    // A key without a slot is answered from the index alone and is worked out again each time it
    // is met.
    if (key.Memo < 0)
        return evaluateKey(m, key);
    // The reference stays good during evaluateKey: nested keys write to other slots, but nothing
    // resizes Memo while a message is tested.
    int8_t& known = (*m.Memo)[static_cast<size_t>(key.Memo)];
    if (known < 0)
        known = evaluateKey(m, key) ? 1 : 0;
    return known != 0;
}

bool evaluateKey(Message& m, SearchKey& key) {
    uint16_t f = m.Flags;
    switch (key.Kind) {
    case Key::All:
        return true;
    case Key::Group:
        return matchList(m, key.First);
    case Key::Not:
        return !matchList(m, key.First);
    case Key::Or:
        // The second side is evaluated only when the first does not hold, which can spare a read.
        return matchList(m, key.First) || matchList(m, key.Second);
    case Key::Answered:
        return (f & kFlagAnswered) != 0;
    case Key::Deleted:
        return (f & kFlagDeleted) != 0;
    case Key::Flagged:
        return (f & kFlagFlagged) != 0;
    case Key::Seen:
        return (f & kFlagSeen) != 0;
    case Key::Draft:
        return (f & kFlagDraft) != 0;
    case Key::Recent:
        return (f & kFlagRecent) != 0;
    case Key::Unanswered:
        return (f & kFlagAnswered) == 0;
    case Key::Undeleted:
        return (f & kFlagDeleted) == 0;
    case Key::Unflagged:
        return (f & kFlagFlagged) == 0;
    case Key::Unseen:
        return (f & kFlagSeen) == 0;
    case Key::Undraft:
        return (f & kFlagDraft) == 0;
    case Key::Old:
        return (f & kFlagRecent) == 0;
    case Key::New:
        return (f & kFlagRecent) != 0 && (f & kFlagSeen) == 0;
    case Key::Keyword:
    case Key::Unkeyword: {
        bool has = false;
        if (key.Name[0] == '\\') {
            uint16_t bit = 0;
            if (!systemFlagByName(key.Name, &bit))
                return false;
            has = (f & bit) != 0;
        } else {
            // A negative slot means the folder has no such keyword, so KEYWORD fails and UNKEYWORD
            // holds. The keywords are a bit field: slot 10 is bit 2 of byte 1.
            int slot = FindKeyword(m.View->Folder, key.Name.c_str(), false);
            has = slot >= 0 && (m.Keywords[slot / 8] & (1u << (slot % 8))) != 0;
        }
        return key.Kind == Key::Keyword ? has : !has;
    }
    case Key::Before:
        return internalDay(m.Entry) < key.Number;
    case Key::On:
        return internalDay(m.Entry) == key.Number;
    case Key::Since:
        return internalDay(m.Entry) >= key.Number;
    case Key::SentBefore:
    case Key::SentOn:
    case Key::SentSince: {
        const MessageStructure* s = m.structure();
        // A message without a readable date matches none of the three keys. Its -1 must not reach
        // the comparisons, where it would count as earlier than every date asked for.
        int64_t day = s == nullptr ? -1 : sentDay(s->Text(s->Records[0].Date));
        if (day < 0)
            return false;
        return key.Kind == Key::SentBefore ? day < key.Number
               : key.Kind == Key::SentOn   ? day == key.Number
                                           : day >= key.Number;
    }
    case Key::Larger:
    case Key::Smaller: {
        const MessageStructure* s = m.structure();
        if (s == nullptr)
            return false;
        // RFC822.SIZE: the unstuffed message.
        const PartRecord& top = s->Records[0];
        // The length of the header region plus BodySize. Both comparisons are strict, so a message
        // of exactly the given size is neither LARGER nor SMALLER.
        auto size = static_cast<int64_t>(top.BodyStart - top.Start) + top.BodySize;
        return key.Kind == Key::Larger ? size > key.Number : size < key.Number;
    }
    case Key::Header:
        return matchHeaderField(m, key.Name, key.Value);
    case Key::Bcc:
        return matchHeaderField(m, "Bcc", key.Value);
    case Key::Cc:
        return matchHeaderField(m, "Cc", key.Value);
    case Key::From:
        return matchHeaderField(m, "From", key.Value);
    case Key::Subject:
        return matchHeaderField(m, "Subject", key.Value);
    case Key::To:
        return matchHeaderField(m, "To", key.Value);
    case Key::Body:
        return matchBody(m, key.Needle);
    case Key::Text: {
        const std::string_view* header = m.header();
        if (header == nullptr)
            return false;
        // The body is read only when the header lacks the string. The two are searched apart, so a
        // match cannot run from one into the other.
        if (containsFolded(*header, key.Value))
            return true;
        return matchBody(m, key.Needle);
    }
    case Key::Uid:
        return key.Set.Contains(m.Entry->Uid);
    case Key::Set:
        return key.Set.Contains(static_cast<uint64_t>(m.Number));
    }
    return false;
}

bool matchList(Message& m, std::vector<SearchKey>& keys) {
    // Stops at the first key that fails; with the order set by orderByCost, the dearer keys are
    // reached only by messages that pass the cheaper ones.
    for (SearchKey& key : keys)
        if (!matchKey(m, key))
            return false;
    return true;
}

// What makes two keys the same search: kind, operands and inner keys.
std::string signatureOf(const SearchKey& key) {
    // Lengths stand before the texts so that no text can pass for a separator: Name "a" and Value
    // "b" give ":1:a:1:b". Set is not written out, as its text is in Name.
    std::string out = std::to_string(static_cast<int>(key.Kind));
    for (const std::string* text : {&key.Name, &key.Value}) {
        out += ':';
        out += std::to_string(text->size());
        out += ':';
        out += *text;
    }
    out += ':';
    out += std::to_string(key.Number);
    for (const std::vector<SearchKey>* inner : {&key.First, &key.Second}) {
        out += '(';
        for (const SearchKey& k : *inner)
            out += signatureOf(k);
        out += ')';
    }
    return out;
}

// Memo slots for the keys that read more than the index (identical ones
// share theirs) and the body needles, each distinct string once.
void shareWork(std::vector<SearchKey>& keys, std::unordered_map<std::string, int>& memos,
               std::unordered_map<std::string, int>& needles, std::vector<std::string>& order) {
    for (SearchKey& key : keys) {
        if (key.Kind == Key::Body || key.Kind == Key::Text) {
            // emplace leaves an existing entry alone, so a repeated string gets the number it
            // already has, and a new one gets its index in order. BODY x TEXT x BODY y gives the
            // needles 0, 0 and 1.
            auto found = needles.emplace(key.Value, static_cast<int>(order.size()));
            if (found.second)
                order.push_back(key.Value);
            key.Needle = found.first->second;
        }
        // The size is taken before the insertion, so slots run 0, 1, 2 and memos.size() is in the
        // end the length that Memo needs.
        if (key.Cost != IndexOnly)
            key.Memo =
                memos.emplace(signatureOf(key), static_cast<int>(memos.size())).first->second;
        shareWork(key.First, memos, needles, order);
        shareWork(key.Second, memos, needles, order);
    }
}

// Run once, before the first turn, with the folder's last UID and message count of that moment;
// UID sets are resolved against the first and plain sets against the second.
void resolveSets(std::vector<SearchKey>& keys, uint64_t lastUid, uint64_t count) {
    for (SearchKey& key : keys) {
        if (key.Kind == Key::Uid)
            key.Set.Resolve(lastUid);
        else if (key.Kind == Key::Set)
            key.Set.Resolve(count);
        resolveSets(key.First, lastUid, count);
        resolveSets(key.Second, lastUid, count);
    }
}

} // namespace

// What a search carries from one turn to the next; session->Search owns it once SearchCommand has
// released it. Next is the first sequence number not yet tested, and Count the number of messages
// when the search began.
struct SearchRequest {
    bool Uid = false;
    std::vector<SearchKey> Keys;
    std::vector<std::string> Needles; // the distinct BODY and TEXT strings
    std::vector<int8_t> Memo;         // per message: the memoised keys' answers
    int32_t Next = 1;
    int32_t Count = 0;
};

namespace {

// One turn of the search; true when it is done.
bool runSearch(ImapSession* session, SearchRequest* request) {
    FolderView* view = session->View;
    const FolderIndexHeader* header = CurrentHeader(view);
    // Messages added since the search began are left out, and if the folder now holds fewer, the
    // smaller count keeps EntryBySequence within it.
    int32_t count = std::min(request->Count, header->MessageCount);
    int cost = IndexOnly;
    for (SearchKey& key : request->Keys)
        cost = std::max(cost, key.Cost);
    // The dearest key sets the price of every message, whether or not it is reached. A turn thus
    // covers 24000 messages on the index alone, 3000 with a structure key and 750 with a file key.
    unsigned step = cost == IndexOnly ? 1 : cost == NeedsStructure ? 8 : 32;
    unsigned spent = 0;
    // Each turn looks at the directory and the header file once: files found
    // in place need no stat, and headers on file no open.
    if (cost == NeedsFile) {
        view->Checked.Begin(view->Folder->DirectoryFd);
        view->Heads.Refresh(view->Folder->DirectoryFd, header->MessageCount);
    }
    ResponseBuffer& response = session->Response;
    for (; request->Next <= count; ++request->Next) {
        // Next still names an untested message here, so the following turn begins with it. spent
        // starts at 0, so a turn with messages left tests at least one and the search moves on.
        if (spent >= kTurnBudget)
            return false;
        spent += step;
        const FolderIndexEntry* entry = EntryBySequence(header, request->Next);
        Message m{session,
                  view,
                  request->Next,
                  entry,
                  GetMessageFlags(view, entry),
                  GetMessageKeywords(view, entry),
                  EntryBySequence(header, count)->Uid,
                  count};
        m.Needles = &request->Needles;
        // The answers hold for one message only; without this reset the next one would be given
        // them.
        std::fill(request->Memo.begin(), request->Memo.end(), int8_t{-1});
        m.Memo = &request->Memo;
        if (!matchList(m, request->Keys))
            continue;
        AppendResponseFormat(response, " %u",
                             request->Uid ? entry->Uid : static_cast<uint32_t>(request->Next));
    }
    return true;
}

void finishSearch(ImapSession* session, SearchRequest* request) {
    // The leading CR LF ends the untagged line that SearchCommand began and the turns added
    // numbers to.
    AppendResponseFormat(session->Response, "\r\n%s OK %sSEARCH completed\r\n",
                         session->Request.Tag.c_str(), request->Uid ? "UID " : "");
}

} // namespace

void FreeSearchRequest(ImapSession* session) {
    // Deleting a null pointer does nothing, so this may be called when no search is running;
    // clearing the pointer keeps a second call harmless.
    delete session->Search;
    session->Search = nullptr;
}

void ContinueSearch(ImapSession* session) {
    SearchRequest* request = session->Search;
    session->ProtocolState = ContinueSendingFetchResp;
    // Stays true when runSearch throws, as the assignment is then not reached: the search is
    // closed and freed instead of being continued. With Lost set, what finishSearch appends is
    // dropped.
    bool done = true;
    try {
        done = runSearch(session, request);
    } catch (const std::bad_alloc&) {
        session->Response.Lost = true;
    }
    if (done) {
        finishSearch(session, request);
        FreeSearchRequest(session);
        session->ProtocolState = AwaitingSelectedResponseCompletion;
    }
    SendResponse(session);
}

// Errors in the request are answered here at once and leave no search on the session. A good
// request goes straight into its first turn, so a short search is over before this returns.
BOOL SearchCommand(ImapSession* session, bool uid) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    const char* prefix = uid ? "UID " : "";
    ResponseBuffer& response = session->Response;
    // Taken before SkipArguments uses the arguments up. The keys are then read from the request's
    // text at this offset and not through NextArgument.
    size_t at = session->Request.Cursor;
    SkipArguments(session);
    FreeSearchRequest(session);
    if (at == ImapRequest::npos) {
        AppendResponseFormat(response, "%s OK %sSEARCH completed\r\n", tag, prefix);
        return SendResponse(session);
    }
    Tokens tokens(session->Request.Text, at);
    Token first = tokens.Peek();
    // CHARSET is looked for as the first word only. Peek leaves any other token in place for the
    // parser.
    if (first.Type == Token::Atom && strcasecmp(first.Text.c_str(), "CHARSET") == 0) {
        tokens.Next();
        Token charset = tokens.Next();
        if (charset.Type != Token::Atom && charset.Type != Token::String) {
            AppendResponseFormat(response, "%s BAD %sSEARCH missing CHARSET name\r\n", tag, prefix);
            return SendResponse(session);
        }
        if (strcasecmp(charset.Text.c_str(), "US-ASCII") != 0) {
            AppendResponseFormat(response, "%s NO %sSEARCH CHARSET %s not supported\r\n", tag,
                                 prefix, Printable(charset.Text).c_str());
            return SendResponse(session);
        }
    }
    // The unique_ptr frees the request on the error returns below, until release() hands it to the
    // session.
    auto request = std::make_unique<SearchRequest>();
    request->Uid = uid;
    Parser parser(tokens, response, tag, prefix);
    if (!parser.All(&request->Keys))
        return SendResponse(session);
    // Reached when nothing but a CHARSET or blanks followed the command name.
    if (request->Keys.empty()) {
        AppendResponseFormat(response, "%s BAD %sSEARCH no search keys\r\n", tag, prefix);
        return SendResponse(session);
    }
    // The order of the steps matters: orderByCost fills Cost, shareWork gives memo slots by it,
    // and the number of slots then sizes Memo.
    orderByCost(request->Keys);
    const FolderIndexHeader* header = CurrentHeader(session->View);
    request->Count = header->MessageCount;
    // An empty folder has no last entry to ask for its UID, so 0 stands in.
    uint64_t lastUid = request->Count > 0 ? EntryBySequence(header, request->Count)->Uid : 0;
    resolveSets(request->Keys, lastUid, static_cast<uint64_t>(request->Count));
    std::unordered_map<std::string, int> memos;
    std::unordered_map<std::string, int> needles;
    shareWork(request->Keys, memos, needles, request->Needles);
    request->Memo.assign(memos.size(), -1);
    // The untagged SEARCH is required even when nothing matches (RFC 3501
    // 6.4.4); written first, every turn has bytes to send.
    AppendResponseText(response, "* SEARCH");
    // The session owns the request from here on. ContinueSearch frees it when the first turn
    // completes the search, so nothing may use it after that call.
    session->Search = request.release();
    ContinueSearch(session);
    return TRUE;
}

BOOL HandleSearch(ImapSession* session) {
    return SearchCommand(session, false);
}

} // namespace foldergate
