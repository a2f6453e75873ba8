// FETCH and UID FETCH: the sequence set, the item list, and the turns of responses.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/foldergate/fetch.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/structure_cache.h"

namespace foldergate {

namespace {

// The largest 32-bit value. readNumber applies this ceiling to sequence numbers, UIDs, part
// numbers, literal lengths and the two numbers of a partial.
constexpr uint64_t kNumberMax = 4294967295u;

// Goes in front of FETCH in the replies, so one format string serves both commands: "%sFETCH
// completed" gives "FETCH completed" or "UID FETCH completed".
const char* uidPrefix(bool uid) {
    return uid ? "UID " : "";
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits at `at` as a number; false for none or one above kNumberMax.
bool readNumber(const std::string& text, size_t& at, uint64_t* value) {
    // On success `at` stands just past the last digit. On overflow it stays on the digit that went
    // too far and *value is not written. What follows the number is the caller's to check: "12x"
    // reads as 12 with `at` on the x.
    size_t begin = at;
    uint64_t n = 0;
    while (at < text.size() && isDigit(text[at])) {
        // The ceiling is tested after each digit, so n is at most 4294967295 before it is
        // multiplied and the product fits in 64 bits however long the run of digits is. 4294967296
        // passes nine digits and fails on its last.
        n = n * 10 + static_cast<uint64_t>(text[at] - '0');
        if (n > kNumberMax)
            return false;
        ++at;
    }
    *value = n;
    return at > begin;
}

size_t skipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && text[at] == ' ')
        ++at;
    return at;
}

// The item list parser over the request's text.
class ItemParser {
  public:
    // Holds a reference to the session's request text, not a copy, so that text must stay as it is
    // while the parser lives. FetchCommand uses the parser as a temporary within one statement.
    ItemParser(ImapSession* session, FetchRequest* request)
        : s_(session), r_(request), text_(session->Request.Text), uid_(request->Uid) {}

    // False with the error reply in Response.
    bool Parse(size_t at);

  private:
    // Reads one item or macro at at_ and appends it to the request. When it returns false the BAD
    // reply is already written, so the caller has nothing to add.
    bool item(bool inList);
    bool bodySection(FetchItem& item);
    // Unlike item and bodySection, this writes no reply when it returns false; bodySection does so
    // through syntaxError.
    bool fieldName(std::string* name);
    bool syntaxError() {
        // Shows the client at most 100 bytes from at_ on. Code that wants a certain word shown
        // therefore moves at_ back to it first.
        std::string rest = at_ < text_.size() ? text_.substr(at_, 100) : "*unknown*";
        AppendResponseFormat(s_->Response, "%s BAD %sFETCH syntax error - remaining text is %s\r\n",
                             s_->Request.Tag.c_str(), uidPrefix(uid_), Printable(rest).c_str());
        return false;
    }
    // For items without a section. sub matters to Rfc822 alone: 0 is the whole message, 1 HEADER,
    // 2 SIZE and 3 TEXT, the same order as the tables in writeLabel and sourceOf.
    void add(FetchKind kind, int sub = 0) {
        FetchItem item;
        item.Kind = kind;
        item.Rfc822Sub = sub;
        r_->Items.push_back(std::move(item));
    }

    ImapSession* s_;
    FetchRequest* r_;
    const std::string& text_;
    bool uid_;
    // The parse position the methods share: on success each leaves it on the first character it
    // did not take.
    size_t at_ = 0;
};

// Takes a list in parentheses or bare items parted by blanks, and then wants nothing but blanks up
// to the end. For "(FLAGS UID)" item stops on the blank, then on ")", which ends the loop. After a
// failure the items already added stay in the request, which FetchCommand then deletes.
bool ItemParser::Parse(size_t at) {
    at_ = skipBlanks(text_, at);
    if (at_ < text_.size() && text_[at_] == '(') {
        ++at_;
        for (;;) {
            if (!item(true))
                return false;
            if (at_ < text_.size() && text_[at_] == ')') {
                ++at_;
                break;
            }
            // Takes exactly one blank. A second one, or one before ")", makes item read an empty
            // name, which is refused as an invalid item name; "()" is refused the same way.
            if (at_ < text_.size() && text_[at_] == ' ') {
                ++at_;
                continue;
            }
            AppendResponseFormat(s_->Response, "%s BAD %sFETCH invalid syntax\r\n",
                                 s_->Request.Tag.c_str(), uidPrefix(uid_));
            return false;
        }
    } else {
        for (;;) {
            if (!item(false))
                return false;
            // Goes on only when a blank is followed by more text. In "FLAGS)" item stops on ")",
            // next equals at_, and the leftover character gets the "too many parameters" reply
            // below.
            size_t next = skipBlanks(text_, at_);
            if (next >= text_.size() || next == at_)
                break;
            at_ = next;
        }
    }
    at_ = skipBlanks(text_, at_);
    if (at_ < text_.size()) {
        AppendResponseFormat(s_->Response, "%s BAD %sFETCH too many parameters\r\n",
                             s_->Request.Tag.c_str(), uidPrefix(uid_));
        return false;
    }
    return true;
}

bool ItemParser::item(bool inList) {
    size_t begin = at_;
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127. A suffix such as ".SIZE" or "[" ends the name and is left to the branch
    // that understands it.
    while (at_ < text_.size() && at_ - begin < 255 &&
           (isalnum(static_cast<unsigned char>(text_[at_])) != 0))
        ++at_;
    std::string name = text_.substr(begin, at_ - begin);
    const char* tag = s_->Request.Tag.c_str();
    auto invalid = [&] {
        AppendResponseFormat(s_->Response, "%s BAD %sFETCH invalid item name %s\r\n", tag,
                             uidPrefix(uid_), Printable(name).c_str());
        return false;
    };
    bool macro = strcasecmp(name.c_str(), "ALL") == 0 || strcasecmp(name.c_str(), "FULL") == 0 ||
                 strcasecmp(name.c_str(), "FAST") == 0;
    if (macro) {
        if (inList)
            return invalid();
        // FAST is flags, date and size; ALL adds the envelope; FULL adds the body structure to
        // that. The size is the Rfc822 item with sub 2.
        add(FetchKind::Flags);
        add(FetchKind::InternalDate);
        if (strcasecmp(name.c_str(), "FAST") != 0)
            add(FetchKind::Envelope);
        add(FetchKind::Rfc822, 2);
        if (strcasecmp(name.c_str(), "FULL") == 0)
            add(FetchKind::Body);
        return true;
    }
    if (strcasecmp(name.c_str(), "BODYSTRUCTURE") == 0) {
        add(FetchKind::BodyStructure);
    } else if (strcasecmp(name.c_str(), "ENVELOPE") == 0) {
        add(FetchKind::Envelope);
    } else if (strcasecmp(name.c_str(), "FLAGS") == 0) {
        add(FetchKind::Flags);
    } else if (strcasecmp(name.c_str(), "INTERNALDATE") == 0) {
        add(FetchKind::InternalDate);
    } else if (strcasecmp(name.c_str(), "UID") == 0) {
        // Under UID FETCH the client's own UID item is dropped, because FetchCommand puts one at
        // the front of the list and the UID would otherwise be sent twice.
        if (!uid_)
            add(FetchKind::Uid);
    } else if (strcasecmp(name.c_str(), "RFC822") == 0) {
        FetchItem item;
        item.Kind = FetchKind::Rfc822;
        if (at_ < text_.size() && text_[at_] == '.') {
            size_t sub = ++at_;
            while (at_ < text_.size() && isalnum(static_cast<unsigned char>(text_[at_])) != 0)
                ++at_;
            std::string word = text_.substr(sub, at_ - sub);
            if (strcasecmp(word.c_str(), "HEADER") == 0)
                item.Rfc822Sub = 1;
            else if (strcasecmp(word.c_str(), "SIZE") == 0)
                item.Rfc822Sub = 2;
            else if (strcasecmp(word.c_str(), "TEXT") == 0)
                item.Rfc822Sub = 3;
            else if (strcasecmp(word.c_str(), "PEEK") == 0)
                item.Peek = true;
            else {
                // Back to the start of the unknown word, so that the error reply shows it and not
                // what comes after it.
                at_ = sub;
                return syntaxError();
            }
        }
        r_->Items.push_back(std::move(item));
    } else if (strcasecmp(name.c_str(), "BODY") == 0) {
        FetchItem item;
        item.Kind = FetchKind::Body;
        if (!bodySection(item))
            return false;
        r_->Items.push_back(std::move(item));
    } else {
        return invalid();
    }
    return true;
}

// A header field name: an atom, a quoted string or a literal.
bool ItemParser::fieldName(std::string* name) {
    name->clear();
    if (at_ >= text_.size())
        return false;
    if (text_[at_] == '"') {
        for (++at_; at_ < text_.size(); ++at_) {
            char c = text_[at_];
            if (c == '"') {
                ++at_;
                return !name->empty();
            }
            // A backslash takes the next character as it stands, so \" puts a quote into the name.
            // The test for CR, LF and NUL comes after this step and so covers escaped characters
            // too.
            if (c == '\\' && at_ + 1 < text_.size())
                c = text_[++at_];
            if (c == '\r' || c == '\n' || c == '\0')
                return false;
            *name += c;
        }
        return false;
    }
    if (text_[at_] == '{') {
        // For "{4}\r\nDate" the digits must end right at the brace, data then moves past the line
        // end to the D, and the name is the 4 bytes from there. A literal longer than the text
        // left is refused, not cut short.
        size_t close = text_.find('}', at_);
        uint64_t count = 0;
        size_t digits = at_ + 1;
        if (close == std::string::npos || !readNumber(text_, digits, &count) || digits != close)
            return false;
        size_t data = close + 1;
        if (text_.compare(data, 2, "\r\n") == 0)
            data += 2;
        else if (data < text_.size() && text_[data] == '\n')
            data += 1;
        else
            return false;
        if (count > text_.size() - data)
            return false;
        *name = text_.substr(data, static_cast<size_t>(count));
        at_ = data + static_cast<size_t>(count);
        // The label echoes the name: an answer holds no NUL.
        return !name->empty() && name->find('\0') == std::string::npos;
    }
    size_t begin = at_;
    // An atom is printable ASCII without blanks, parentheses, quotes, braces or brackets. Stopping
    // at ")" lets bodySection see the end of its list.
    while (at_ < text_.size() && text_[at_] > ' ' && text_[at_] < 0x7F &&
           std::strchr("()\"{}[]", text_[at_]) == nullptr)
        ++at_;
    *name = text_.substr(begin, at_ - begin);
    return !name->empty();
}

bool ItemParser::bodySection(FetchItem& item) {
    // Entered with at_ just after "BODY". The pieces have a fixed order:
    // "BODY.PEEK[2.HEADER.FIELDS (Date)]<0.50>" gives Peek, PartNumber "2.", one field, Origin 0
    // and Count 50.
    if (at_ < text_.size() && text_[at_] == '.') {
        // at_ is still on the dot, so at_ + 5 is the character after PEEK; a letter or digit
        // there, as in ".PEEKS[", means another word and is refused.
        if (strncasecmp(text_.c_str() + at_ + 1, "PEEK", 4) != 0 ||
            (at_ + 5 < text_.size() && isalnum(static_cast<unsigned char>(text_[at_ + 5])) != 0))
            return syntaxError();
        item.Peek = true;
        at_ += 5;
    }
    if (at_ >= text_.size() || text_[at_] != '[')
        return true; // BODY: the structure
    item.Section = true;
    ++at_;
    size_t begin = at_;
    while (at_ < text_.size() && (isDigit(text_[at_]) || text_[at_] == '.'))
        ++at_;
    // A dot before the section word stays in the part number: "1.2.TEXT" gives "1.2." and leaves
    // at_ on the T. writeLabel needs that dot to put the label together again.
    item.PartNumber = text_.substr(begin, at_ - begin);
    // Each number between dots: digits, none above kNumberMax; parts are
    // numbered from 1.
    for (size_t p = 0; p < item.PartNumber.size();) {
        // For "1.2." this reads 1, moves p to 2, reads 2, moves p to 4 and stops. "1..2" fails
        // because its second number would begin on a dot. resolvePart counts on this check when it
        // hands the pieces to std::stoull, which throws on a piece without digits.
        uint64_t n = 0;
        size_t q = p;
        if (!readNumber(item.PartNumber, q, &n) || n == 0) {
            at_ = begin;
            return syntaxError();
        }
        p = q + 1;
    }
    if (at_ >= text_.size())
        return syntaxError();
    if (text_[at_] != ']') {
        // The section word must be parted from the number by a dot: "1.TEXT" and plain "TEXT"
        // pass, "1TEXT" does not.
        if (!item.PartNumber.empty() && item.PartNumber.back() != '.')
            return syntaxError();
        size_t nameAt = at_;
        while (at_ < text_.size() &&
               (isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '.'))
            ++at_;
        std::string section = text_.substr(nameAt, at_ - nameAt);
        if (strcasecmp(section.c_str(), "HEADER") == 0) {
            item.Kind2 = SectionHeader;
        } else if (strcasecmp(section.c_str(), "HEADER.FIELDS") == 0) {
            item.Kind2 = SectionHeaderFields;
        } else if (strcasecmp(section.c_str(), "HEADER.FIELDS.NOT") == 0) {
            item.Kind2 = SectionHeaderFieldsNot;
        } else if (strcasecmp(section.c_str(), "TEXT") == 0) {
            item.Kind2 = SectionText;
        } else if (strcasecmp(section.c_str(), "MIME") == 0 && !item.PartNumber.empty()) {
            item.Kind2 = SectionMime;
        } else {
            at_ = nameAt;
            return syntaxError();
        }
        if (item.Kind2 == SectionHeaderFields || item.Kind2 == SectionHeaderFieldsNot) {
            size_t open = skipBlanks(text_, at_);
            if (open == at_ || open >= text_.size() || text_[open] != '(')
                return syntaxError();
            at_ = open + 1;
            for (;;) {
                at_ = skipBlanks(text_, at_);
                // ")" ends the list once there is a name. Before that it goes to fieldName, which
                // takes no ")" and fails, so a field section has at least one name.
                if (at_ < text_.size() && text_[at_] == ')' && !item.Fields.empty()) {
                    ++at_;
                    break;
                }
                std::string name;
                if (!fieldName(&name))
                    return syntaxError();
                item.Fields.push_back(std::move(name)); // in the client's order
            }
        }
        if (at_ >= text_.size() || text_[at_] != ']')
            return syntaxError();
    }
    ++at_; // "]"
    if (at_ < text_.size() && text_[at_] == '<') {
        ++at_;
        // Both numbers are required. A count of 0, or an origin past the end of the data, is
        // accepted here and ends up as an empty literal when the section is written.
        if (!readNumber(text_, at_, &item.Origin) || at_ >= text_.size() || text_[at_] != '.')
            return syntaxError();
        ++at_;
        if (!readNumber(text_, at_, &item.Count) || at_ >= text_.size() || text_[at_] != '>')
            return syntaxError();
        ++at_;
        item.Partial = true;
    }
    return true;
}

} // namespace

bool ParseSequenceSet(ImapSession* session, const char* command, bool uid,
                      std::vector<SequenceRange>* ranges) {
    // Ranges are kept in the order written, neither sorted nor merged, so a message named twice is
    // sent twice. "*" stays kSequenceStar until NextSelectedMessage gives it a value: "2:4,*"
    // becomes 2 to 4 and star to star.
    const char* tag = session->Request.Tag.c_str();
    const std::string& text = session->Request.Text;
    if (session->Request.Cursor == ImapRequest::npos) {
        AppendResponseFormat(session->Response, "%s BAD %s mising message sequence set\r\n", tag,
                             command);
        return false;
    }
    size_t at = skipBlanks(text, session->Request.Cursor);
    auto invalid = [&] {
        AppendResponseFormat(session->Response, "%s BAD %s invalid message sequence set\r\n", tag,
                             command);
        return false;
    };
    auto bound = [&](uint64_t* value) {
        if (at < text.size() && text[at] == '*') {
            ++at;
            *value = kSequenceStar;
            return true;
        }
        return readNumber(text, at, value);
    };
    while (at < text.size() && text[at] != ' ') {
        SequenceRange range;
        if (!bound(&range.Low))
            return invalid();
        // A single number is a range with equal ends.
        range.High = range.Low;
        if (at < text.size() && text[at] == ':') {
            ++at;
            if (!bound(&range.High))
                return invalid();
        }
        if (at < text.size() && text[at] == ',')
            ++at;
        else if (at < text.size() && text[at] != ' ')
            return invalid();
        ranges->push_back(range);
    }
    (void)uid;
    // Leaves the cursor on the next argument. npos says that none is left, and FetchCommand tests
    // for it before it starts the item parser.
    session->Request.Cursor = skipBlanks(text, at);
    if (session->Request.Cursor >= text.size())
        session->Request.Cursor = ImapRequest::npos;
    return true;
}

int32_t NextSelectedMessage(ImapSession* session, FetchRequest* request) {
    // Gives the next sequence number to send, or 0 once the ranges are used up. The place is kept
    // in CurrentRange, RangeStarted and Position, so a later turn goes on where this one stopped.
    // For 2:4 in a folder of five the calls give 2, 3 and 4 before the next range is tried.
    const FolderIndexHeader* header = CurrentHeader(session->View);
    // Messages that arrive after the command began are left out, and a folder that has become
    // shorter lowers the bound.
    int32_t count = std::min(request->CountAtStart, header->MessageCount);
    while (request->CurrentRange < request->Ranges.size()) {
        const SequenceRange& range = request->Ranges[request->CurrentRange];
        uint64_t low = range.Low, high = range.High;
        int32_t next = 0;
        if (!request->Uid) {
            uint64_t star = static_cast<uint64_t>(request->CountAtStart);
            low = low == kSequenceStar ? star : low;
            high = high == kSequenceStar ? star : high;
            // The ends may come in either order once the star has a value. With three messages
            // "5:*" becomes 3 to 5 and selects message 3.
            if (low > high)
                std::swap(low, high);
            uint64_t from =
                request->RangeStarted ? request->Position + 1 : std::max<uint64_t>(low, 1);
            if (from <= high && from <= static_cast<uint64_t>(count))
                next = static_cast<int32_t>(from);
        } else if (count > 0) {
            // Here "*" is the UID of the last message, so there must be one, hence the test on
            // count. With 20 as the last UID, "25:*" becomes 20 to 25 and still selects the last
            // message.
            uint64_t star = EntryBySequence(header, count)->Uid;
            low = low == kSequenceStar ? star : low;
            high = high == kSequenceStar ? star : high;
            if (low > high)
                std::swap(low, high);
            int32_t from;
            if (request->RangeStarted) {
                from = static_cast<int32_t>(request->Position) + 1;
            } else {
                // The first entry whose UID is at least low (UIDs ascend).
                int32_t lo = 1, hi = count + 1;
                // With UIDs 3, 7 and 12 and low 5, the search starts at lo 1 and hi 4; entry 2
                // holds 7, so hi is 2; entry 1 holds 3, so lo is 2. If no UID is large enough, lo
                // ends at count + 1 and the test below selects nothing.
                while (lo < hi) {
                    int32_t mid = lo + (hi - lo) / 2;
                    if (EntryBySequence(header, mid)->Uid < low)
                        lo = mid + 1;
                    else
                        hi = mid;
                }
                from = lo;
            }
            if (from <= count && EntryBySequence(header, from)->Uid <= high)
                next = from;
        }
        if (next != 0) {
            request->RangeStarted = true;
            request->Position = static_cast<uint64_t>(next);
            return next;
        }
        // This range has no more to give. Clearing RangeStarted makes the next one begin from its
        // own low end.
        ++request->CurrentRange;
        request->RangeStarted = false;
        request->Position = 0;
    }
    return 0;
}

namespace {

// True when the index entry, the structure and the header of the whole message suffice for the
// answer; startFromKeptHead may then do without the file.
bool readsHeadOnly(const std::vector<FetchItem>& items) {
    for (const FetchItem& item : items) {
        switch (item.Kind) {
        case FetchKind::Flags:
        case FetchKind::InternalDate:
        case FetchKind::Uid:
            break;
        case FetchKind::Rfc822:
            // The size qualifies because writeSection measures just the header and adds the body
            // size held in the structure.
            if (item.Rfc822Sub != 1 && item.Rfc822Sub != 2) // HEADER, SIZE
                return false;
            break;
        case FetchKind::Body:
            if (!item.Section || !item.PartNumber.empty() ||
                (item.Kind2 != SectionHeader && item.Kind2 != SectionHeaderFields &&
                 item.Kind2 != SectionHeaderFieldsNot))
                return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

// Stricter than readsHeadOnly: what passes here passes there too. ContinueFetch then neither opens
// the file nor looks up a structure.
bool readsIndexOnly(const std::vector<FetchItem>& items) {
    return std::all_of(items.begin(), items.end(), [](const FetchItem& item) {
        return item.Kind == FetchKind::Flags || item.Kind == FetchKind::InternalDate ||
               item.Kind == FetchKind::Uid;
    });
}

// Starts a message's response from what the process keeps, when the request
// needs no more than the header kept and the file is still the one it came
// from; false otherwise (the caller opens the file).
bool startFromKeptHead(FolderView* view, FetchRequest* request, const FolderIndexEntry* entry) {
    if (!request->HeadOnly)
        return false;
    struct stat message {};
    // A hit in Checked saves the stat. Otherwise the file is looked at without following a
    // symbolic link, as the open in ContinueFetch does with O_NOFOLLOW, and it must be a regular
    // file.
    bool checked = view->Checked.Find(entry->Uid, &message);
    if (!checked &&
        (fstatat(view->Folder->DirectoryFd, entry->FileName, &message, AT_SYMLINK_NOFOLLOW) != 0 ||
         !S_ISREG(message.st_mode)))
        return false;
    SharedMessage kept = FindSharedMessage(message, entry->Uid);
    if (kept.Structure == nullptr || kept.Head == nullptr)
        return false;
    if (!checked)
        view->Checked.Note(entry->Uid, message);
    // There is no descriptor: the window is to be served from the preloaded header. The length
    // must be read here, before kept.Structure is moved into the ring below.
    request->Window.Reset(-1, kept.Structure->Records[0].Length);
    request->Window.Preload(*kept.Head);
    KeepInParseRing(view, std::move(kept.Structure));
    request->MessageFd = -1;
    return true;
}

} // namespace

BOOL FetchCommand(ImapSession* session, bool uid) {
    // The whole command is parsed before a message is touched, so a bad item gives one tagged
    // reply and no untagged ones. Until session->Fetch is set this function has to delete the
    // request; from then on FreeFetchRequest does.
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    FreeFetchRequest(session);
    auto* request = new (std::nothrow) FetchRequest;
    if (request == nullptr) {
        AppendResponseFormat(session->Response,
                             "%s NO %sFETCH insufficient memory to generate response\r\n", tag,
                             uidPrefix(uid));
        return SendResponse(session);
    }
    request->Uid = uid;
    bool parsed = false;
    try {
        parsed = ParseSequenceSet(session, uid ? "UID FETCH" : "FETCH", uid, &request->Ranges);
        if (parsed) {
            if (session->Request.Cursor == ImapRequest::npos) {
                AppendResponseFormat(session->Response, "%s BAD %sFETCH invalid syntax\r\n", tag,
                                     uidPrefix(uid));
                parsed = false;
            } else {
                parsed = ItemParser(session, request).Parse(session->Request.Cursor);
            }
        }
        // Each UID FETCH response carries the UID, asked for or not, as its first item.
        if (parsed && uid) {
            FetchItem first;
            first.Kind = FetchKind::Uid;
            request->Items.insert(request->Items.begin(), std::move(first));
        }
    } catch (const std::bad_alloc&) {
        // Drops what was written before memory ran out, so that the client gets one whole reply.
        ClearResponse(session->Response);
        AppendResponseFormat(session->Response, "%s NO %sFETCH insufficient memory\r\n", tag,
                             uidPrefix(uid));
        parsed = false;
    }
    SkipArguments(session);
    if (!parsed) {
        delete request;
        return SendResponse(session);
    }
    // Fixes the value of "*" for plain FETCH and the last message that can be sent, whatever
    // arrives in later turns.
    request->CountAtStart = CurrentHeader(session->View)->MessageCount;
    request->HeadOnly = readsHeadOnly(request->Items);
    request->IndexOnly = readsIndexOnly(request->Items);
    session->Fetch = request;
    ContinueFetch(session);
    return TRUE;
}

// Does nothing when no request is held, so FetchCommand can call it first to drop one left over
// from before.
void FreeFetchRequest(ImapSession* session) {
    FetchRequest* request = session->Fetch;
    if (request == nullptr)
        return;
    if (request->MessageFd >= 0)
        close(request->MessageFd);
    delete request;
    session->Fetch = nullptr;
    // A structure of many parts is not kept past its command.
    if (session->View != nullptr)
        TrimParseRing(session->View);
}

namespace {

// Ends the message's response; its file is closed.
void endMessage(FetchRequest* request) {
    if (request->MessageFd >= 0)
        close(request->MessageFd);
    request->MessageFd = -1;
    // The window refers to the descriptor just closed, so it is reset along with it. A Current of
    // 0 makes ContinueFetch choose the next message.
    request->Window.Reset(-1, 0);
    request->Current = 0;
}

} // namespace

void ContinueFetch(ImapSession* session) {
    // Builds and sends one turn. It stops when the messages run out, when an item has more to
    // send, or when a finished message brings the text to kFetchTurnBytes. A Current other than 0
    // means a message is half sent, and the next call goes on with it without a second "* n FETCH
    // (".
    session->ProtocolState = ContinueSendingFetchResp;
    FetchRequest* request = session->Fetch;
    FolderView* view = session->View;
    ResponseBuffer& response = session->Response;
    bool complete = false;
    // Each turn looks at the directory once: files found in place since it
    // last changed need no stat of their own.
    if (request->HeadOnly && !request->IndexOnly)
        view->Checked.Begin(view->Folder->DirectoryFd);
    try {
        for (;;) {
            if (request->Current == 0) {
                int32_t n = NextSelectedMessage(session, request);
                if (n == 0) {
                    complete = true;
                    break;
                }
                const FolderIndexEntry* entry = EntryBySequence(CurrentHeader(view), n);
                if (request->IndexOnly) {
                    // A message another session expunged, still numbered in
                    // this session's snapshot, is gone as its file is.
                    if (!view->Snapshot.empty() &&
                        FindEntryByUid(view->Folder, entry->Uid) == nullptr) {
                        request->NotFound = true;
                        continue;
                    }
                } else if (!startFromKeptHead(view, request, entry)) {
                    // One descriptor for the response: the structure's check and the copies.
                    int fd = openat(view->Folder->DirectoryFd, entry->FileName,
                                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                    const MessageStructure* structure =
                        fd < 0 ? nullptr : GetCachedMessageStructure(view, n, fd);
                    if (structure == nullptr) {
                        if (fd >= 0)
                            close(fd);
                        // A file that cannot be opened and one that yields no structure count the
                        // same: nothing is sent for the message. NextSelectedMessage has already
                        // noted its place, so the loop moves on.
                        request->NotFound = true;
                        continue;
                    }
                    request->Window.Reset(fd, structure->Records[0].Length);
                    request->MessageFd = fd;
                }
                request->Current = n;
                request->CurrentUid = entry->Uid;
                // Marking comes before the flags are captured, so the response shows \Seen if this
                // fetch set it. The flags are captured once, so later turns of the same response
                // show the same ones.
                request->SeenChanged = MarkSeenForFetch(session, request, n);
                request->CapturedFlags = GetMessageFlags(view, entry);
                // The items serve every message of the command, so their progress is cleared
                // before each response starts.
                for (FetchItem& item : request->Items) {
                    item.Done = false;
                    item.Copying = false;
                    item.Walk = StructureWalk();
                }
                AppendResponseFormat(response, "* %d FETCH (", n);
            }
            const MessageStructure* structure =
                request->IndexOnly ? nullptr : GetCachedMessageStructure(view, request->Current);
            bool fatal = false;
            bool finished = WriteFetchItems(session, request, structure, &fatal);
            // The size of the literal has already been announced and cannot be taken back, so the
            // connection ends instead of sending a count that does not match the data.
            if (fatal) {
                endMessage(request);
                FreeFetchRequest(session);
                ClearResponse(response);
                AppendResponseText(response, "* BYE message data changed while it was sent\r\n");
                // The session ends once the BYE is written, as after LOGOUT.
                session->ProtocolState = AwaitingLogoutResponseCompletion;
                SendResponse(session);
                return;
            }
            // Current and the items keep their state, and the next turn goes on from there.
            if (!finished)
                break;
            // Flags changed as a side effect go out with the response.
            if (request->SeenChanged &&
                std::none_of(request->Items.begin(), request->Items.end(),
                             [](const FetchItem& item) { return item.Kind == FetchKind::Flags; })) {
                const FolderIndexEntry* entry =
                    EntryBySequence(CurrentHeader(view), request->Current);
                if (entry != nullptr)
                    WriteFlags(session, request->CapturedFlags, GetMessageKeywords(view, entry));
            }
            // Items such as UID end with a blank; the last one is dropped so that "(UID 7 " closes
            // as "(UID 7)".
            if (!response.Text.empty() && response.Text.back() == ' ')
                response.Text.pop_back();
            AppendResponseText(response, ")\r\n");
            endMessage(request);
            if (response.Text.size() >= kFetchTurnBytes)
                break;
        }
    } catch (const std::bad_alloc&) {
        response.Lost = true;
        complete = true;
    }
    if (complete) {
        const char* tag = session->Request.Tag.c_str();
        // A missing message turns the result of plain FETCH into NO, while UID FETCH still answers
        // OK. The request is read here, so it must not be freed before this reply is written.
        if (!request->Uid && request->NotFound)
            AppendResponseFormat(
                response, "%s NO FETCH completed but at least one message not found \r\n", tag);
        else
            AppendResponseFormat(response, "%s OK %sFETCH completed\r\n", tag,
                                 uidPrefix(request->Uid));
        session->ProtocolState = AwaitingSelectedResponseCompletion;
        FreeFetchRequest(session);
    }
    SendResponse(session);
}

} // namespace foldergate
