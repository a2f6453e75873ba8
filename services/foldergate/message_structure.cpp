// The message structure parser, its cache file and the stored-text readers.
#include "services/foldergate/message_structure.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace foldergate {

namespace {

// Longest value kept from a header field, in bytes; longer ones are cut, not refused.
constexpr size_t kValueMax = 511;

std::string cutTrailingWhite(std::string text) {
    while (!text.empty() && IsFieldWhite(text.back()))
        text.pop_back();
    return text;
}

// Text between "(" and the matching ")" dropped (nested; a backslash makes
// the next character ordinary).
std::string removeComments(const std::string& text) {
    // "en (a \) b (c)) x" becomes "en  x": the escaped parenthesis does not close the comment and
    // the inner pair is counted by depth. An unclosed "(" drops the rest of the text.
    std::string out;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (depth > 0) {
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
            continue;
        }
        if (c == '(')
            depth = 1;
        else
            out += c;
    }
    return out;
}

// Reads physical lines of [pos, end) window by window; keeps at most
// kFieldKeep bytes of each.
class LineReader {
  public:
    // Borrows the window, which must outlive the reader. Other users of the same window may move
    // it between calls, because each read names its own position.
    LineReader(MessageWindow& window, uint64_t pos, uint64_t end)
        : window_(window), pos_(pos), end_(end) {}
    // The next line (with its line end when it has one); false at the end or
    // on a read error (error() then).
    bool Next(std::string* head, uint64_t* start) {
        head->clear();
        *start = pos_;
        if (pos_ >= end_)
            return false;
        // A line may span several windows. Its kept part is copied into head before the next Read
        // can refill the buffer the pointer leads to.
        while (pos_ < end_) {
            size_t available = 0;
            const char* bytes = window_.Read(
                pos_, static_cast<size_t>(std::min<uint64_t>(end_ - pos_, kWindowSize)),
                &available);
            if (bytes == nullptr) {
                // A null inside the file is a read error; at the file's end it is just the end.
                // Next still returns true for what it has gathered, so the caller has to test
                // Error() after its loop.
                error_ = pos_ < window_.Size();
                pos_ = end_;
                break;
            }
            const void* lf = std::memchr(bytes, '\n', available);
            size_t take = lf == nullptr
                              ? available
                              : static_cast<size_t>(static_cast<const char*>(lf) - bytes) + 1;
            // Only the copy is capped. The position still moves past the whole line, so offsets
            // taken from Position() stay right for very long lines, whose kept head then lacks its
            // line end.
            if (head->size() < kFieldKeep)
                head->append(bytes, std::min(take, kFieldKeep - head->size()));
            pos_ += take;
            if (lf != nullptr)
                break;
        }
        return true;
    }
    uint64_t Position() const { return pos_; }
    bool Error() const { return error_; }

  private:
    MessageWindow& window_;
    uint64_t pos_;
    uint64_t end_;
    bool error_ = false;
};

bool isBlankLine(const std::string& line) {
    return line == "\r\n" || line == "\n";
}

// In stored text a line of the message that begins with a dot has that dot doubled, so a single
// dot alone on a line can only be the end.
bool isTerminatingLine(const std::string& line) {
    return line == ".\r\n";
}

// The field's value when the logical line is that field ("" name match
// fails: false).
bool fieldValue(const std::string& line, const char* name, std::string* value) {
    // The name is matched in any case and blanks may stand before the colon: "Date : x" gives "x".
    // "Date-Extra: x" is not "Date", since the character after the name must lead to a colon. The
    // value keeps its line end and trailing blanks.
    size_t length = std::strlen(name);
    if (line.size() <= length || strncasecmp(line.c_str(), name, length) != 0)
        return false;
    size_t at = length;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    if (at >= line.size() || line[at] != ':')
        return false;
    ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    *value = line.substr(at);
    return true;
}

class Parser {
  public:
    Parser(MessageWindow& window, MessageStructure& structure) : window_(window), s_(structure) {}

    // inDigest: a part of a multipart/digest, a message/rfc822 unless it says otherwise.
    bool ParseRecord(uint32_t index, int depth, bool inDigest = false);

  private:
    // Equal texts share one pool offset, found through interned_. Offset 0 stands for no value, so
    // an empty text and a missing field look the same to readers.
    uint32_t intern(const std::string& text) {
        if (text.empty())
            return 0;
        auto found = interned_.find(text);
        if (found != interned_.end())
            return found->second;
        uint32_t offset = s_.Intern(text);
        interned_.emplace(text, offset);
        return offset;
    }
    void readField(uint32_t index, const std::string& line);
    void readContentType(uint32_t index, const std::string& value);
    bool readHeader(uint32_t index);
    bool splitMultipart(uint32_t index, int depth);
    bool addChild(uint32_t parent, uint32_t previous, uint64_t start, uint32_t* added);
    bool closeChild(uint32_t child, uint64_t end, int depth, bool inDigest);

    MessageWindow& window_;
    MessageStructure& s_;
    std::unordered_map<std::string, uint32_t> interned_;
    std::string boundary_; // of the record whose Content-Type was read last
    bool failed_ = false;
};

// Splits a value such as "text/plain; charset=utf-8" into Type "text", Subtype "plain" and Charset
// "utf-8". Parameters other than charset, name and boundary are read past and dropped.
void Parser::readContentType(uint32_t index, const std::string& value) {
    size_t at = 0;
    std::string type = FieldRunUpTo(value, at, "/;", 255);
    std::string subtype;
    if (at < value.size() && value[at] == '/') {
        ++at;
        subtype = FieldRunUpTo(value, at, ";", 255);
    }
    PartRecord& record = s_.Records[index];
    record.Type = intern(type);
    record.Subtype = intern(subtype);
    // A second Content-Type field in the same header starts afresh, so no parameter of the first
    // one is left beside the new type.
    record.Charset = record.Name = record.Boundary = 0;
    at = SkipFieldWhite(value, at);
    while (at < value.size() && value[at] == ';') {
        at = SkipFieldWhite(value, at + 1);
        std::string name = FieldRunUpTo(value, at, "=;", 63);
        std::string parameter;
        bool tokenThenWhite = false;
        if (at < value.size() && value[at] == '=') {
            ++at;
            parameter = ReadFieldValue(value, at, ";", SIZE_MAX, &tokenThenWhite);
        }
        PartRecord& r = s_.Records[index];
        if (strcasecmp(name.c_str(), "charset") == 0) {
            r.Charset = intern(parameter.substr(0, kValueMax));
        } else if (strcasecmp(name.c_str(), "name") == 0) {
            r.Name = intern(parameter.substr(0, kValueMax));
        } else if (strcasecmp(name.c_str(), "boundary") == 0) {
            r.Boundary = intern(parameter.substr(0, 129));
        }
        // An unquoted value followed by white space ends the list: in "charset=x ; name=y" the
        // name is not read. After a quoted value ReadFieldValue has skipped the white space, so
        // the loop goes on.
        if (tokenThenWhite)
            break;
    }
}

void Parser::readField(uint32_t index, const std::string& folded) {
    // A parameter may be folded inside its quotes: boundary="a<CRLF> b" is "a b".
    std::string line = UnfoldField(folded);
    std::string value;
    // The reference stays valid through the calls below, because interning grows the pool and not
    // Records. When a field occurs twice, the later one replaces the earlier.
    PartRecord& record = s_.Records[index];
    if (fieldValue(line, "Content-type", &value)) {
        readContentType(index, value);
    } else if (fieldValue(line, "Content-transfer-encoding", &value)) {
        size_t at = 0;
        // The encoding ends at white space, "/" or ";", so "base64 ; x" is kept as "base64".
        record.Encoding = intern(FieldRunUpTo(value, at, "/;", kValueMax));
    } else if (fieldValue(line, "Content-MD5", &value)) {
        record.Md5 = intern(cutTrailingWhite(value).substr(0, kValueMax));
    } else if (fieldValue(line, "Content-Language", &value)) {
        record.Language = intern(cutTrailingWhite(removeComments(value)).substr(0, kValueMax));
    } else if (fieldValue(line, "Content-Disposition", &value)) {
        // Kept as one text with its parameters; they are not taken apart here.
        record.Disposition = intern(cutTrailingWhite(removeComments(value)).substr(0, kValueMax));
    } else if (fieldValue(line, "Message-ID", &value)) {
        record.MessageId = intern(cutTrailingWhite(value).substr(0, kValueMax));
    } else if (fieldValue(line, "Date", &value)) {
        record.Date = intern(cutTrailingWhite(value).substr(0, kValueMax));
    } else if (fieldValue(line, "Content-Description", &value)) {
        record.Description = intern(cutTrailingWhite(value).substr(0, kValueMax));
    } else if (fieldValue(line, "Content-ID", &value)) {
        record.ContentId = intern(cutTrailingWhite(value).substr(0, kValueMax));
    }
}

// Reads the header to its real end (the blank line, the terminating line
// or the record's end), however many windows it takes.
bool Parser::readHeader(uint32_t index) {
    uint64_t start = s_.Records[index].Start;
    uint64_t end = start + s_.Records[index].Length;
    LineReader lines(window_, start, end);
    std::string line, logical;
    uint64_t lineStart = start;
    // A record without a blank line is all header: its body starts at its end and is empty.
    uint64_t bodyStart = end;
    bool any = false;
    while (lines.Next(&line, &lineStart)) {
        if (isBlankLine(line)) {
            bodyStart = lines.Position();
            break;
        }
        if (isTerminatingLine(line)) {
            bodyStart = lineStart; // a message without a body
            break;
        }
        // A continuation line is added as it stands, line end included, and readField unfolds the
        // whole. A blank-led line before any field has nothing to continue and is taken as a field
        // of its own.
        if (any && (line[0] == ' ' || line[0] == '\t')) {
            if (logical.size() < kFieldKeep)
                logical.append(line, 0, kFieldKeep - logical.size());
            continue;
        }
        // A field is complete only when the next one begins, which is why the last one is read
        // after the loop.
        if (any)
            readField(index, logical);
        logical = line;
        any = true;
    }
    if (lines.Error())
        return false;
    if (any)
        readField(index, logical);
    // The cast loses nothing, as ParseMessageStructure refuses files larger than a uint32_t can
    // count.
    s_.Records[index].BodyStart = static_cast<uint32_t>(bodyStart);
    return true;
}

// Links a new record as the parent's first child, or behind previous when that is not 0. Index 0
// is the whole message and is nobody's child, so 0 can mean none. At the limit the tree is left
// unchanged.
bool Parser::addChild(uint32_t parent, uint32_t previous, uint64_t start, uint32_t* added) {
    if (s_.Records.size() >= kMaxPartRecords)
        return false;
    PartRecord child;
    child.Start = static_cast<uint32_t>(start);
    // This may move the whole vector, so a PartRecord reference taken before the call must not be
    // used after it.
    s_.Records.push_back(child);
    *added = static_cast<uint32_t>(s_.Records.size() - 1);
    if (previous == 0)
        s_.Records[parent].FirstChild = *added;
    else
        s_.Records[previous].NextSibling = *added;
    return true;
}

// Sets the length left open by addChild and parses the part at once, with its own parts. The end
// is where the delimiter's CR LF begins, so that line end belongs to the delimiter and not to the
// part.
bool Parser::closeChild(uint32_t child, uint64_t end, int depth, bool inDigest) {
    PartRecord& record = s_.Records[child];
    record.Length = end > record.Start ? static_cast<uint32_t>(end - record.Start) : 0;
    return ParseRecord(child, depth, inDigest);
}

// Splits a multipart body at its delimiters ("\r\n--" boundary); a child
// left open by a missing closing delimiter ends with the record.
bool Parser::splitMultipart(uint32_t index, int depth) {
    const PartRecord& record = s_.Records[index];
    std::string delimiter = "\r\n--" + std::string(s_.Text(record.Boundary));
    uint64_t end = uint64_t{record.Start} + record.Length;
    // The delimiter starts with CR LF, and for a body that opens with "--" that is the line end of
    // the blank line before it. Starting two bytes early lets the first delimiter match.
    uint64_t from = record.BodyStart >= record.Start + 2 ? record.BodyStart - 2 : record.BodyStart;
    // Read before the loop: addChild may move Records, after which record would dangle.
    bool digest = s_.IsType(record, "multipart", "digest");
    uint32_t open = 0, last = 0;
    while (from < end) {
        int64_t hit = window_.Find(delimiter, from, end - from);
        if (hit < 0)
            break;
        uint64_t after = static_cast<uint64_t>(hit) + delimiter.size();
        // The closing delimiter's hyphens may lie past a nested record's end.
        char next[4] = {};
        size_t got = 0;
        // The bytes are copied out because the reads that follow may refill the window's buffer.
        const char* bytes = window_.Read(after, 4, &got);
        if (bytes != nullptr)
            std::memcpy(next, bytes, got);
        bool closing = got >= 2 && next[0] == '-' && next[1] == '-';
        // Transport padding (blanks) may follow a delimiter before its CR LF.
        uint64_t lineEnd = after + (closing ? 2 : 0);
        // Blanks are passed one at a time. The count is bounded, so a long run of blanks is given
        // up as no delimiter line.
        size_t padding = 0;
        for (;;) {
            size_t n = 0;
            const char* b = window_.Read(lineEnd + padding, 1, &n);
            if (b == nullptr || n == 0 || (*b != ' ' && *b != '\t') || padding > 998)
                break;
            ++padding;
        }
        size_t n = 0;
        const char* crlf = window_.Read(lineEnd + padding, 2, &n);
        bool lineEnds = crlf != nullptr && n == 2 && crlf[0] == '\r' && crlf[1] == '\n';
        // At the end of the file a closing delimiter needs no line end. What follows it in the
        // record is ignored.
        if (closing && (lineEnds || lineEnd + padding >= window_.Size())) {
            if (open != 0 && !closeChild(open, static_cast<uint64_t>(hit), depth + 1, digest))
                return false;
            return true;
        }
        // A delimiter line must end within the record: the stored text's
        // terminating line, cut from a parent, may hold its line end.
        if (!closing && lineEnds && lineEnd + padding + 2 <= end) {
            // The part before this delimiter is closed, and with it all its nested parts parsed,
            // before the next record is added. Record indices therefore rise in the order of the
            // text, which DecodeStructureCache insists on.
            if (open != 0) {
                if (!closeChild(open, static_cast<uint64_t>(hit), depth + 1, digest))
                    return false;
                last = open;
                open = 0;
            }
            uint32_t added = 0;
            if (!addChild(index, last, lineEnd + padding + 2, &added))
                return true; // too many parts: the rest stays in the last one
            open = added;
            from = lineEnd + padding + 2;
            continue;
        }
        // The bytes matched but the line goes on, as when boundary "ab" is found in "--abc". The
        // search resumes one byte further.
        from = static_cast<uint64_t>(hit) + 1;
    }
    if (open != 0) {
        // No closing delimiter: the part ends with its parent, without the
        // line end before the stored text's terminating line.
        uint64_t stop = end;
        size_t n = 0;
        // With end 1000 the bytes 995 to 999 are compared; if they are the line end and the
        // terminating line, the part stops at 995. The check against Start keeps the length from
        // going below zero.
        const char* tail = stop >= 5 ? window_.Read(stop - 5, 5, &n) : nullptr;
        if (tail != nullptr && n == 5 && std::memcmp(tail, "\r\n.\r\n", 5) == 0 &&
            stop - 5 >= s_.Records[open].Start)
            stop -= 5;
        if (!closeChild(open, stop, depth + 1, digest))
            return false;
    }
    return true;
}

} // namespace

bool MessageStructure::IsType(const PartRecord& record, const char* type,
                              const char* subtype) const {
    const char* t = Text(record.Type);
    const char* s = Text(record.Subtype);
    // Types compare in any case, and a null subtype accepts whatever the record has. A missing
    // type or subtype matches no name.
    return t != nullptr && strcasecmp(t, type) == 0 &&
           (subtype == nullptr || (s != nullptr && strcasecmp(s, subtype) == 0));
}

// The pool opens with a NUL so that offset 0 is free to mean none. A first text "TEXT" lies at 1
// and the next at 6. Equal texts are not looked up here; the parser's intern does that.
uint32_t MessageStructure::Intern(const std::string& text) {
    if (text.empty())
        return 0;
    if (Pool.empty())
        Pool.push_back('\0');
    uint32_t offset = static_cast<uint32_t>(Pool.size());
    Pool.append(text.c_str()); // a NUL in a value ends it
    Pool.push_back('\0');
    return offset;
}

// Each NUL becomes the byte 0x80, so lengths and offsets stay as they are. An IMAP literal may not
// carry NUL, and the pool's strings end at one.
void ReplaceNulBytes(char* bytes, size_t count) {
    char* end = bytes + count;
    while (char* nul =
               static_cast<char*>(std::memchr(bytes, '\0', static_cast<size_t>(end - bytes)))) {
        *nul = static_cast<char>(0x80);
        bytes = nul + 1;
    }
}

// The head must be the file's first bytes as they are on the disk, since it is placed at offset 0.
// Bytes beyond one window are ignored.
void MessageWindow::Preload(const std::string& head) {
    valid_ = std::min(head.size(), kWindowSize);
    offset_ = 0;
    std::memcpy(buffer_.get(), head.data(), valid_);
    ReplaceNulBytes(buffer_.get(), valid_);
}

// The pointer is good until the next call that refills the buffer. Null means the end of the file
// or a failed read, and *available may be less than the length asked for.
const char* MessageWindow::Read(uint64_t offset, size_t length, size_t* available) {
    *available = 0;
    if (offset >= size_)
        return nullptr;
    // Served from the buffer only if it holds the whole request, cut at the file's end. With 500
    // bytes held from offset 1000 in a file of 5000, 50 bytes at 1400 are served, while 50 at 1480
    // refill from 1480.
    if (offset >= offset_ &&
        offset + std::min<uint64_t>(length, size_ - offset) <= offset_ + valid_ && valid_ > 0) {
        *available = static_cast<size_t>(std::min<uint64_t>(
            {uint64_t{length}, offset_ + valid_ - offset, uint64_t{kWindowSize}}));
        return buffer_.get() + (offset - offset_);
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kWindowSize, size_ - offset));
    ssize_t got;
    do {
        got = pread(fd_, buffer_.get(), want, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // The buffer is marked empty so that no later call is served from it after a failed read.
        valid_ = 0;
        return nullptr;
    }
    offset_ = offset;
    valid_ = static_cast<size_t>(got);
    ReplaceNulBytes(buffer_.get(), valid_);
    *available = std::min(length, valid_);
    return buffer_.get();
}

// Gives the absolute offset of the first match lying wholly inside the range, or -1. A failed read
// gives -1 too. The limit of half a window on the pattern makes each step of the loop move
// forward.
int64_t MessageWindow::Find(const std::string& bytes, uint64_t offset, uint64_t length) {
    if (bytes.empty() || bytes.size() > kWindowSize / 2)
        return -1;
    uint64_t end = offset + length;
    while (offset < end && end - offset >= bytes.size()) {
        size_t available = 0;
        const char* data = Read(offset, kWindowSize, &available);
        if (data == nullptr || available < bytes.size())
            return -1;
        size_t span = static_cast<size_t>(std::min<uint64_t>(available, end - offset));
        const void* hit =
            span >= bytes.size() ? memmem(data, span, bytes.data(), bytes.size()) : nullptr;
        if (hit != nullptr)
            return static_cast<int64_t>(offset + (static_cast<const char*>(hit) - data));
        if (offset + span >= end || offset + span >= size_)
            return -1;
        // A span of 100 bytes and a pattern of 5 advance by 96, so the last 4 bytes are looked at
        // again.
        offset += span - (bytes.size() - 1); // a match may straddle two windows
    }
    return -1;
}

namespace {

// Produces unstuffed bytes through the cursor's skip and limit.
class Emitter {
  public:
    Emitter(StoredTextCursor& cursor, std::string* out) : c_(cursor), out_(out) {}
    // False once the limit is reached.
    bool Emit(const char* bytes, size_t count) {
        // Skip is used up before Limit counts. With Skip 3 and Limit 4, "0123456789" yields
        // "3456", Limit falls to 0 and the result is false. A negative Limit means there is none.
        if (c_.Skip > 0) {
            size_t skipped = static_cast<size_t>(std::min<uint64_t>(c_.Skip, count));
            c_.Skip -= skipped;
            bytes += skipped;
            count -= skipped;
        }
        if (count == 0)
            return c_.Limit != 0;
        if (c_.Limit >= 0 && static_cast<uint64_t>(c_.Limit) < count)
            count = static_cast<size_t>(c_.Limit);
        if (out_ != nullptr)
            out_->append(bytes, count);
        // Counted without an output string too, which is how MeasureStoredText gets its size.
        c_.Produced += count;
        if (c_.Limit >= 0)
            c_.Limit -= static_cast<int64_t>(count);
        return c_.Limit != 0;
    }

  private:
    StoredTextCursor& c_;
    std::string* out_;
};

// Lets go of held bytes as they stand (the end of the range).
void releaseHeld(StoredTextCursor& c, Emitter& emit) {
    // Held is 1 for a dot at a line start and 2 for a dot and CR. If the range stops there, no
    // terminating line followed, so they are ordinary text.
    if (c.Held == 1)
        emit.Emit(".", 1);
    else if (c.Held == 2)
        emit.Emit(".\r", 2);
    c.Held = 0;
}

} // namespace

bool CopyStoredText(StoredTextCursor& c, std::string* out) {
    if (c.Finished)
        return true;
    Emitter emit(c, out);
    if (c.Limit == 0 || c.Current >= c.End) {
        releaseHeld(c, emit);
        c.Finished = true;
        return true;
    }
    char buffer[kWindowSize];
    size_t want = static_cast<size_t>(std::min<uint64_t>(kWindowSize, c.End - c.Current));
    const char* p = buffer;
    ssize_t got;
    if (c.Window != nullptr) {
        // Sections of one message share its window: a header is read once.
        size_t available = 0;
        p = c.Window->Read(c.Current, want, &available);
        got = p == nullptr ? 0 : static_cast<ssize_t>(available);
    } else {
        do {
            got = pread(c.Fd, buffer, want, static_cast<off_t>(c.Current));
        } while (got < 0 && errno == EINTR);
        if (got > 0)
            ReplaceNulBytes(buffer, static_cast<size_t>(got));
    }
    // A failed read finishes the cursor like an early end, so a caller's loop cannot spin on it.
    if (got <= 0) {
        c.Finished = true;
        return true;
    }
    c.Current += static_cast<uint64_t>(got);
    const char* end = p + got;
    while (p < end) {
        // The dot may have been the last byte of the previous window, so it is held in the cursor
        // until the next byte tells what it was.
        if (c.Held == 1) { // a dot began the line
            // A doubled dot yields one: the held dot is sent and this one passed over.
            if (*p == '.') {
                c.Held = 0;
                c.AtLineStart = false;
                if (!emit.Emit(".", 1))
                    break;
                ++p;
                continue;
            }
            if (*p == '\r') {
                c.Held = 2;
                ++p;
                continue;
            }
            c.Held = 0;
            c.AtLineStart = false;
            if (!emit.Emit(".", 1))
                break;
            // The current byte is not consumed; the next turn handles it as ordinary text.
            continue;
        }
        if (c.Held == 2) { // dot, CR
            c.Held = 0;
            if (*p == '\n') {
                c.Finished = true; // the terminating line
                return true;
            }
            c.AtLineStart = false;
            c.PreviousCr = true;
            if (!emit.Emit(".\r", 2))
                break;
            continue;
        }
        if (c.AtLineStart && *p == '.') {
            c.Held = 1;
            ++p;
            continue;
        }
        // A run up to and with the next LF.
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const char* stop = lf == nullptr ? end : static_cast<const char*>(lf) + 1;
        // Only CR LF ends are counted. When the LF is the first byte at hand, PreviousCr tells
        // whether a CR came just before it, perhaps in an earlier window. Lines in skipped text
        // count as well.
        if (lf != nullptr &&
            ((lf > p && static_cast<const char*>(lf)[-1] == '\r') || (lf == p && c.PreviousCr)))
            ++c.Lines;
        c.PreviousCr = stop[-1] == '\r';
        c.AtLineStart = lf != nullptr;
        bool more = emit.Emit(p, static_cast<size_t>(stop - p));
        p = stop;
        if (!more)
            break;
    }
    // A held dot or dot and CR at the very end of the range is sent now, as no later byte can
    // decide it.
    if (c.Limit == 0 || c.Current >= c.End) {
        releaseHeld(c, emit);
        c.Finished = true;
    }
    return c.Finished;
}

// Runs the copying cursor without an output, so the counts agree with what a client is sent: dots
// undoubled and the terminating line left out.
void MeasureStoredText(int fd, uint64_t start, uint64_t end, uint64_t* lines, uint64_t* bytes) {
    StoredTextCursor c;
    c.Fd = fd;
    c.Current = start;
    c.End = end;
    while (!CopyStoredText(c, nullptr)) {
    }
    *lines = c.Lines;
    *bytes = c.Produced;
}

// Reads the header first, since it decides the type and boundary, then the nested parts, and
// measures the body last. False gives up the whole message, not just this part.
bool Parser::ParseRecord(uint32_t index, int depth, bool inDigest) {
    if (failed_ || !readHeader(index))
        return false;
    PartRecord& record = s_.Records[index];
    if (record.Type == 0 && record.Subtype == 0) {
        // A digest's parts are the messages it collects.
        record.Type = intern(inDigest ? "MESSAGE" : "TEXT");
        record.Subtype = intern(inDigest ? "RFC822" : "PLAIN");
    }
    // A multipart without a boundary cannot be split and stays a single part without children.
    bool multipart = s_.IsType(record, "multipart", nullptr) && record.Boundary != 0;
    bool embedded = !multipart && s_.IsMessageRfc822(record);
    // Records at the depth limit get no children but are still measured below. This also bounds
    // the recursion.
    if (depth < kMaxPartDepth) {
        if (multipart && !splitMultipart(index, depth))
            return false;
        // The embedded message is one child covering the body. A record with Start 100, Length 500
        // and BodyStart 160 gets a child with Start 160 and Length 440. At the record limit it
        // simply has no child.
        if (embedded && s_.Records.size() < kMaxPartRecords) {
            const PartRecord& r = s_.Records[index];
            PartRecord child;
            child.Start = r.BodyStart;
            child.Length = r.Start + r.Length - r.BodyStart;
            s_.Records.push_back(child);
            uint32_t added = static_cast<uint32_t>(s_.Records.size() - 1);
            s_.Records[index].FirstChild = added;
            // inDigest is left false, so an embedded message that names no type is TEXT/PLAIN even
            // inside a digest.
            if (!ParseRecord(added, depth + 1))
                return false;
        }
    }
    // Looked up again, as the children may have moved Records and left the earlier reference
    // dangling.
    PartRecord& done = s_.Records[index];
    uint64_t lines = 0, bytes = 0;
    MeasureStoredText(window_.Fd(), done.BodyStart, uint64_t{done.Start} + done.Length, &lines,
                      &bytes);
    done.Lines = static_cast<uint32_t>(lines);
    done.BodySize = static_cast<uint32_t>(bytes);
    return true;
}

bool ParseMessageStructure(int fd, uint32_t uid, MessageStructure* out) {
    struct stat st {};
    // Offsets and lengths are kept in 32 bits, so a larger file is refused here instead of
    // wrapping later.
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX)
        return false;
    out->Uid = uid;
    out->Records.clear();
    out->Pool.clear();
    // Record 0 is the whole file. On failure *out may be partly filled and must not be used.
    PartRecord whole;
    whole.Length = static_cast<uint32_t>(st.st_size);
    out->Records.push_back(whole);
    MessageWindow window(fd, static_cast<uint64_t>(st.st_size));
    Parser parser(window, *out);
    return parser.ParseRecord(0, 0);
}

namespace {

// Lowest byte first whatever the processor, so the cache reads the same everywhere.
void putWord(std::string& out, uint32_t value) {
    char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                     static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    out.append(bytes, 4);
}

// The caller must have checked that four bytes lie at this position. The unsigned bytes keep
// values from 0x80 up from being sign-extended.
uint32_t getWord(const std::string& bytes, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr size_t kRecordWords = kStcRecordBytes / 4;

} // namespace

std::string EncodeStructureCache(const MessageStructure& s) {
    std::string out;
    uint32_t records = static_cast<uint32_t>(s.Records.size());
    // 0 tells the decoder that there is no pool and that the file ends with the records.
    uint32_t poolAt = s.Pool.empty() ? 0 : kStcHeaderBytes + kStcRecordBytes * records;
    // The order is the file format: DecodeStructureCache reads these words by byte position, the
    // index times 4, so the record count is at 16, the pool's offset at 44 and the UID at 56. The
    // fourth word is the count rounded up to a multiple of 4, 8 for 5 records; the decoder does
    // not look at it.
    uint32_t header[15] = {kStcMark,
                           kStcHeaderBytes + kStcRecordBytes,
                           kStcRecordBytes,
                           (records + 3) / 4 * 4,
                           records,
                           0,
                           1,
                           kWindowSize,
                           0,
                           0,
                           0,
                           poolAt,
                           kStcParserRevision,
                           0,
                           s.Uid};
    for (uint32_t word : header)
        putWord(out, word);
    for (const PartRecord& record : s.Records) {
        uint32_t words[kRecordWords];
        std::memcpy(words, &record, sizeof words);
        for (uint32_t word : words)
            putWord(out, word);
    }
    if (!s.Pool.empty()) {
        out += s.Pool;
        out.push_back('\0'); // the pool's closing empty string
    }
    return out;
}

// Accepts a cache only when its header, its sizes and every record agree with each other and with
// the message. A refusal costs the caller no more than a new parse.
bool DecodeStructureCache(const std::string& bytes, uint64_t messageSize, uint32_t uid,
                          MessageStructure* out) {
    if (bytes.size() < kStcHeaderBytes + kStcRecordBytes)
        return false;
    if (getWord(bytes, 0) != kStcMark || getWord(bytes, 4) != kStcHeaderBytes + kStcRecordBytes ||
        getWord(bytes, 8) != kStcRecordBytes || getWord(bytes, 24) != 1 ||
        getWord(bytes, 28) != kWindowSize || getWord(bytes, 48) != kStcParserRevision ||
        getWord(bytes, 56) != uid)
        return false;
    // Checked before it is multiplied or used as a size, so a damaged count cannot cause a huge
    // allocation.
    uint64_t records = getWord(bytes, 16);
    if (records == 0 || records > kMaxPartRecords)
        return false;
    uint64_t recordsEnd = kStcHeaderBytes + kStcRecordBytes * records;
    uint64_t poolAt = getWord(bytes, 44);
    if (recordsEnd > bytes.size())
        return false;
    size_t poolSize = 0;
    if (poolAt == 0) {
        if (bytes.size() != recordsEnd)
            return false;
    } else {
        // The pool: NUL first, then strings each with its NUL, then one more NUL.
        if (poolAt != recordsEnd || bytes.size() < recordsEnd + 2 || bytes[recordsEnd] != '\0' ||
            bytes[bytes.size() - 1] != '\0' || bytes[bytes.size() - 2] != '\0')
            return false;
        // The closing NUL is not part of the pool: a pool of NUL, "TEXT", NUL takes 7 bytes in the
        // file and has size 6 here.
        poolSize = bytes.size() - recordsEnd - 1;
    }
    // Filled as a local and moved to *out after the last check, so a refused cache leaves *out as
    // it was.
    MessageStructure s;
    s.Uid = uid;
    s.Records.resize(static_cast<size_t>(records));
    std::memcpy(s.Records.data(), bytes.data() + kStcHeaderBytes,
                static_cast<size_t>(records) * kStcRecordBytes);
    for (size_t i = 0; i < s.Records.size(); ++i) {
        PartRecord& r = s.Records[i];
        for (size_t w = 0; w < kRecordWords; ++w) { // little-endian on the disk
            uint32_t word = getWord(bytes, kStcHeaderBytes + i * kStcRecordBytes + w * 4);
            std::memcpy(reinterpret_cast<char*>(&r) + w * 4, &word, 4);
        }
    }
    if (poolSize > 0)
        s.Pool.assign(bytes, static_cast<size_t>(recordsEnd), poolSize);
    // Every field against the file and the message: a tree of records with
    // rising indices, each referred to once, within its parent and the message.
    std::vector<uint32_t> parent(s.Records.size(), UINT32_MAX);
    std::vector<int> depth(s.Records.size(), 0);
    // Marks the root as placed; the others wait for a link from a lower index.
    parent[0] = 0;
    // The root must cover the message exactly, so a cache made for another file length is refused.
    if (s.Records[0].Start != 0 || s.Records[0].Length != messageSize)
        return false;
    for (size_t i = 0; i < s.Records.size(); ++i) {
        const PartRecord& r = s.Records[i];
        // Links lead only to higher indices, so whatever refers to record i has been visited by
        // now.
        if (parent[i] == UINT32_MAX)
            return false; // referred to by no record
        // Summed in 64 bits, since two damaged 32-bit values could wrap to a small end and pass.
        uint64_t end = uint64_t{r.Start} + r.Length;
        // Undoubling dots only removes bytes, so BodySize cannot exceed the stored body, and each
        // counted line has at least one byte.
        if (r.BodyStart < r.Start || r.BodyStart > end || end > messageSize ||
            r.BodySize > end - r.BodyStart || r.Lines > r.BodySize)
            return false;
        for (uint32_t offset :
             {r.Type, r.Subtype, r.Charset, r.Name, r.Encoding, r.Disposition, r.Md5, r.Language,
              r.MessageId, r.Date, r.Description, r.Boundary, r.ContentId})
            if (offset != 0 && (offset >= poolSize || s.Pool[offset - 1] != '\0'))
                return false;
        if (i > 0) {
            const PartRecord& up = s.Records[parent[i]];
            if (r.Start < up.BodyStart || end > uint64_t{up.Start} + up.Length)
                return false;
        }
        for (uint32_t link : {r.FirstChild, r.NextSibling}) {
            if (link == 0)
                continue;
            // Rising indices rule out loops, and a record that already has a parent cannot be
            // linked again. A FirstChild equal to NextSibling is refused on the second turn.
            if (link <= i || link >= s.Records.size() || parent[link] != UINT32_MAX)
                return false;
            // A first child belongs to this record, a sibling to this record's own parent, whose
            // bounds it is then checked against.
            parent[link] = link == r.FirstChild ? static_cast<uint32_t>(i) : parent[i];
            depth[link] = link == r.FirstChild ? depth[i] + 1 : depth[i];
            if (depth[link] > kMaxPartDepth)
                return false;
        }
        if (i == 0 && r.NextSibling != 0)
            return false;
    }
    *out = std::move(s);
    return true;
}

std::string ParseCacheName(const std::string& messageFileName) {
    // "B0000000042.MSG" gives "B0000000042.stc"; a name without a dot just gets ".stc" added.
    size_t dot = messageFileName.rfind('.');
    return messageFileName.substr(0, dot) + ".stc";
}

namespace {

int64_t mtimeNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool readWhole(int fd, size_t size, std::string* out) {
    out->resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, &(*out)[done], size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    // One more byte is tried: if there is one, the file is longer than fstat said, and the content
    // is refused.
    char extra;
    return pread(fd, &extra, 1, static_cast<off_t>(size)) == 0;
}

// Together with the process id it keeps the temporary names of threads and processes apart.
std::atomic<uint64_t> g_cacheSerial{0};
constexpr off_t kCacheFileMax = off_t{64} << 20;

// Writes the cache under a unique name and renames it over cacheName. A
// name that ends ".stc" too: one a crash leaves behind is an orphan cache,
// removed with them.
void writeCache(int dirFd, const std::string& cacheName, const std::string& bytes) {
    // "B0000000042.stc" is first written as, for example, "B0000000042-1234-7.stc".
    std::string temporary = cacheName.substr(0, cacheName.size() - 4) + "-" +
                            std::to_string(getpid()) + "-" + std::to_string(++g_cacheSerial) +
                            ".stc";
    int fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Errors here are dropped without a report: the cache only saves a later parse, and the caller
    // already has its structure.
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // close comes first in the test so that the descriptor is closed after a short write too, and
    // its own error counts.
    bool ok = close(fd) == 0 && done == bytes.size();
    // The rename swaps the finished file in at one stroke, so a reader opens either the old cache
    // or the whole new one.
    if (!ok || renameat(dirFd, temporary.c_str(), dirFd, cacheName.c_str()) != 0)
        unlinkat(dirFd, temporary.c_str(), 0);
}

} // namespace

// Gives the structure from the cache when it is fit for use, else parses the message and writes a
// new cache. Null means the message could not be opened, read or parsed. A descriptor passed in
// stays open and the caller's; with a negative one the file is opened and closed here.
std::unique_ptr<MessageStructure> GetMessageStructure(int dirFd, const char* fileName, uint32_t uid,
                                                      int messageFd) {
    bool own = messageFd < 0;
    int fd = own ? openat(dirFd, fileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : messageFd;
    if (fd < 0)
        return nullptr;
    auto done = [&] {
        if (own)
            close(fd);
    };
    struct stat message {};
    if (fstat(fd, &message) != 0 || !S_ISREG(message.st_mode)) {
        done();
        return nullptr;
    }
    auto structure = std::make_unique<MessageStructure>();
    std::string cacheName = ParseCacheName(fileName);
    // Taken from the fstat made before any parsing, so it describes the file as it was when the
    // work began.
    MessageFileStamp file = MessageFileStamp::Of(message);
    int cacheFd = openat(dirFd, cacheName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (cacheFd >= 0) {
        struct stat cache {};
        std::string bytes;
        // The cache must be strictly newer than the message: with equal times it cannot be told
        // which was written last, so the message is parsed again. The size is checked before the
        // read allocates for it.
        bool used = fstat(cacheFd, &cache) == 0 && S_ISREG(cache.st_mode) &&
                    mtimeNs(cache) > mtimeNs(message) && cache.st_size > 0 &&
                    cache.st_size <= kCacheFileMax &&
                    readWhole(cacheFd, static_cast<size_t>(cache.st_size), &bytes) &&
                    DecodeStructureCache(bytes, static_cast<uint64_t>(message.st_size), uid,
                                         structure.get());
        close(cacheFd);
        if (used) {
            done();
            structure->File = file;
            return structure;
        }
    }
    // The structure can be reused after a refused cache, as the parse clears its records and pool
    // first.
    bool parsed = ParseMessageStructure(fd, uid, structure.get());
    done();
    if (!parsed)
        return nullptr;
    structure->File = file;
    writeCache(dirFd, cacheName, EncodeStructureCache(*structure));
    return structure;
}

std::string UnfoldField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Counts the bytes of a line end at i: 1 for a bare LF, 2 for CR LF, 0 otherwise. It is
        // dropped only when a blank or tab follows, and that character is kept; the field's own
        // last line end stays.
        size_t skip = field[i] == '\n' ? 1 : field.compare(i, 2, "\r\n") == 0 ? 2 : 0;
        if (skip != 0 && i + skip < field.size() &&
            (field[i + skip] == ' ' || field[i + skip] == '\t')) {
            // One less, as the loop's own step adds the last.
            i += skip - 1;
            continue;
        }
        out += field[i];
    }
    return out;
}

bool IsFieldWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

size_t SkipFieldWhite(const std::string& text, size_t at) {
    while (at < text.size() && IsFieldWhite(text[at]))
        ++at;
    return at;
}

// Moves at past the whole run even when max cuts the returned text, so parsing goes on at the
// right place. From 0 in "text/plain" with stops "/;" it returns "text" and leaves at on the
// slash.
std::string FieldRunUpTo(const std::string& text, size_t& at, const char* stops, size_t max) {
    size_t begin = at;
    while (at < text.size() && !IsFieldWhite(text[at]) && std::strchr(stops, text[at]) == nullptr)
        ++at;
    return text.substr(begin, std::min(at - begin, max));
}

std::string ReadFieldValue(const std::string& text, size_t& at, const char* stops, size_t max,
                           bool* tokenThenWhite) {
    *tokenThenWhite = false;
    at = SkipFieldWhite(text, at);
    if (at < text.size() && text[at] == '"') {
        std::string value;
        for (++at; at < text.size(); ++at) {
            // Inside quotes a doubled quote stands for one and a backslash is an ordinary
            // character. An unclosed quote runs to the end of the text.
            if (text[at] == '"') {
                if (at + 1 < text.size() && text[at + 1] == '"') {
                    value += '"';
                    ++at;
                    continue;
                }
                ++at;
                break;
            }
            value += text[at];
        }
        // White space after the closing quote is passed over, so the caller finds the next ";"
        // directly and *tokenThenWhite stays false.
        at = SkipFieldWhite(text, at);
        return value.substr(0, max);
    }
    std::string value = FieldRunUpTo(text, at, stops, max);
    *tokenThenWhite = at < text.size() && IsFieldWhite(text[at]);
    return value;
}

} // namespace foldergate
