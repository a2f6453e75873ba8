// The items of one FETCH response: flags, dates, sizes, body sections and partials.
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "services/framework/service_config.h"
#include "services/foldergate/fetch.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/structure_cache.h"

namespace foldergate {

namespace {

// The start of 1970 as a FILETIME, which counts steps of 100 nanoseconds from the start of 1601.
constexpr int64_t kUnixEpochFiletime = 116444736000000000LL;
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Emits through the stream's skip and limit; false once the limit is reached.
bool emit(SectionStream& s, const char* bytes, size_t count, std::string* out) {
    // The skip comes first and does not use up the limit. With Skip 10 and Limit 5, a chunk of 12
    // bytes yields its last 2 and leaves Skip 0 and Limit 3.
    if (s.Skip > 0) {
        size_t skipped = static_cast<size_t>(std::min<uint64_t>(s.Skip, count));
        s.Skip -= skipped;
        bytes += skipped;
        count -= skipped;
    }
    if (s.Limit >= 0 && static_cast<uint64_t>(s.Limit) < count)
        count = static_cast<size_t>(s.Limit);
    // A null out counts the bytes without storing them, which is how measure gets a size.
    if (count > 0 && out != nullptr)
        out->append(bytes, count);
    s.Produced += count;
    if (s.Limit >= 0)
        s.Limit -= static_cast<int64_t>(count);
    return s.Limit != 0;
}

// Header field names match without regard to case.
bool fieldListed(const SectionStream& s, const std::string& name) {
    for (const std::string& field : *s.Fields)
        if (strcasecmp(field.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

// The field name has been read: keep the field or not, and its bytes so far.
void decide(SectionStream& s, std::string* out) {
    // "Subject:" gives the name "Subject". When no delimiter was found, end is npos and the name
    // is cut at 255 bytes.
    size_t end = s.Pending.find_first_of(" \t:\r\n");
    std::string name = s.Pending.substr(0, std::min<size_t>(end, 255));
    // The comparison works as an exclusive or: HEADER.FIELDS keeps the listed fields,
    // HEADER.FIELDS.NOT keeps the others.
    s.Keep = fieldListed(s, name) != s.FilterNot;
    s.Deciding = false;
    if (s.Keep)
        emit(s, s.Pending.data(), s.Pending.size(), out);
    // Bytes that end in a line feed were a whole line without a colon, so the next byte starts a
    // new line.
    s.AtLineStart = !s.Pending.empty() && s.Pending.back() == '\n';
    s.Pending.clear();
}

// Passes unstuffed header bytes through the field filter.
void filter(SectionStream& s, const char* p, size_t n, std::string* out) {
    // The position within the header lives in the stream, not in locals, so a chunk may end in the
    // middle of a name or a line and the next call goes on from there.
    const char* end = p + n;
    while (p < end && !s.HeaderEnded) {
        if (s.Deciding) {
            char c = *p++;
            s.Pending += c;
            // The size test keeps Pending from growing without bound on a line that has no
            // delimiter.
            if (c == ':' || c == ' ' || c == '\t' || c == '\n' || s.Pending.size() > 256)
                decide(s, out);
            continue;
        }
        if (s.AtLineStart) {
            if (*p == '\r' || *p == '\n') {
                s.HeaderEnded = true; // the blank line is never kept
                break;
            }
            s.AtLineStart = false;
            // A line that starts with a blank or tab continues the field before it and shares its
            // Keep. With any other start a new name begins; the byte is not taken yet, so the
            // branch above puts it in Pending.
            if (*p != ' ' && *p != '\t') {
                s.Deciding = true;
                continue;
            }
        }
        // Once a field is decided, the rest of its line is passed on or dropped in one piece.
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const char* stop = lf == nullptr ? end : static_cast<const char*>(lf) + 1;
        if (s.Keep)
            emit(s, p, static_cast<size_t>(stop - p), out);
        s.AtLineStart = lf != nullptr;
        p = stop;
    }
}

// The section's label after "BODY[" / the RFC822 names.
void writeLabel(ResponseBuffer& response, const FetchItem& item) {
    // Peek is not part of the label: RFC822.PEEK is answered as "RFC822", and BODY.PEEK[...] as
    // "BODY[...]".
    if (item.Kind == FetchKind::Rfc822) {
        static const char* const kNames[] = {"RFC822", "RFC822.HEADER", "RFC822.SIZE",
                                             "RFC822.TEXT"};
        AppendResponseText(response, kNames[item.Rfc822Sub]);
        AppendResponseText(response, " ");
        return;
    }
    AppendResponseText(response, "BODY[");
    AppendResponseText(response, item.PartNumber);
    switch (item.Kind2) {
    case SectionHeader:
        AppendResponseText(response, "HEADER");
        break;
    case SectionHeaderFields:
    case SectionHeaderFieldsNot:
        AppendResponseText(response, item.Kind2 == SectionHeaderFields ? "HEADER.FIELDS ("
                                                                       : "HEADER.FIELDS.NOT (");
        for (size_t i = 0; i < item.Fields.size(); ++i)
            AppendAtomOrString(response, item.Fields[i], i + 1 < item.Fields.size() ? ' ' : '\0');
        AppendResponseText(response, ")");
        break;
    case SectionText:
        AppendResponseText(response, "TEXT");
        break;
    case SectionMime:
        AppendResponseText(response, "MIME");
        break;
    default:
        break;
    }
    AppendResponseText(response, "]");
    // The origin is echoed but the count is not: a request for <0.50> is labelled <0>. The
    // literal's own size tells the client how much came.
    if (item.Partial)
        AppendResponseFormat(response, "<%llu>", static_cast<unsigned long long>(item.Origin));
    AppendResponseText(response, " ");
}

// What a section is made of: a byte range of stored text, filtered or not,
// and its unstuffed size when known from the structure (-1: measure it).
struct SectionSource {
    // While this is false the item is answered with NIL.
    bool Exists = false;
    // Positions in the stored file; To is one past the last byte.
    uint64_t From = 0, To = 0;
    int64_t Size = -1;
    bool Filter = false;
    uint64_t HeaderFrom = 0, HeaderTo = 0; // whole message: the header is measured
    // The total is then the measured header plus BodySize, which spares reading the whole body
    // just to learn its size.
    bool WithBody = false;
    uint64_t BodySize = 0;
};

constexpr int64_t parent_none = -1;

// The record a part number names (the rules of BODY[n.n...], each number
// from 1, as the parser checked); -1: none. parent receives the target's
// parent.
int64_t resolvePart(const MessageStructure& s, const std::string& partNumber, int64_t* parent) {
    // The dot at the end of "2.1." adds no number, so the result is the same as for "2.1".
    std::vector<uint64_t> numbers;
    for (size_t p = 0; p < partNumber.size();) {
        size_t dot = partNumber.find('.', p);
        std::string piece = partNumber.substr(p, dot == std::string::npos ? dot : dot - p);
        if (piece.empty())
            break;
        numbers.push_back(std::stoull(piece));
        if (dot == std::string::npos)
            break;
        p = dot + 1;
    }
    // container is the record in which the next number is looked up, at first the whole message.
    // For "2.1", where part 2 is an embedded message with several parts, the first step finds part
    // 2 and makes the embedded message the container, and the second finds its first child.
    int64_t container = 0;
    *parent = parent_none;
    int64_t target = -1;
    for (size_t i = 0; i < numbers.size(); ++i) {
        bool last = i + 1 == numbers.size();
        uint64_t n = numbers[i];
        const PartRecord& c = s.Records[static_cast<size_t>(container)];
        // An embedded message is its part's one body, not a child part: part
        // 1 of a message/rfc822 message is the whole embedded message.
        if (c.FirstChild != 0 && !s.IsMessageRfc822(c)) {
            // Record 0 is the message itself, so 0 can stand for "no child" and "no sibling".
            // Number 3 follows two sibling links; if the links run out first, the part does not
            // exist.
            uint32_t child = c.FirstChild;
            for (uint64_t k = 1; k < n && child != 0; ++k)
                child = s.Records[child].NextSibling;
            if (child == 0)
                return -1;
            *parent = container;
            target = child;
        } else {
            bool parentOk = *parent == parent_none ||
                            s.IsMessageRfc822(s.Records[static_cast<size_t>(*parent)]);
            // Only an embedded message has numbers below its part 1.
            if (n != 1 || c.NextSibling != 0 || !parentOk || (!last && !s.IsMessageRfc822(c)))
                return -1;
            // Part 1 of a container without parts of its own is the container itself, as for the
            // text of a plain message.
            target = container;
        }
        if (!last) {
            // Below an embedded message the numbers count inside its content, so the container
            // becomes the content's record and the message/rfc822 part its parent.
            const PartRecord& t = s.Records[static_cast<size_t>(target)];
            if (s.IsMessageRfc822(t) && t.FirstChild != 0) {
                *parent = target;
                container = t.FirstChild;
            } else {
                container = target;
            }
        }
    }
    return target;
}

SectionSource sourceOf(const MessageStructure& s, const FetchItem& item, int* kind) {
    SectionSource src;
    *kind = item.Kind2;
    // Maps the four RFC822 forms onto section kinds, so the switch below serves both families. The
    // order must match Rfc822Sub.
    if (item.Kind == FetchKind::Rfc822) {
        static const int kKinds[] = {SectionWhole, SectionHeader, SectionSize, SectionText};
        *kind = kKinds[item.Rfc822Sub];
    }
    const PartRecord& top = s.Records[0];
    int64_t target = 0;
    int64_t parent = parent_none;
    bool numbered = item.Kind == FetchKind::Body && !item.PartNumber.empty();
    if (numbered) {
        target = resolvePart(s, item.PartNumber, &parent);
        if (target < 0)
            return src;
    }
    const PartRecord* t = &s.Records[static_cast<size_t>(target)];
    auto header = [&](const PartRecord& r) {
        src.Exists = true;
        src.From = r.Start;
        src.To = r.BodyStart;
    };
    // After a part number, HEADER and TEXT mean those of the message embedded in that part. A part
    // that embeds none gives null, and the item becomes NIL.
    auto embedded = [&]() -> const PartRecord* {
        if (!s.IsMessageRfc822(*t) || t->FirstChild == 0)
            return nullptr;
        return &s.Records[t->FirstChild];
    };
    switch (*kind) {
    case SectionSize:
    case SectionWhole:
        if (!numbered) {
            src.Exists = true;
            src.WithBody = true;
            src.HeaderFrom = top.Start;
            src.HeaderTo = top.BodyStart;
            src.BodySize = top.BodySize;
            src.From = top.Start;
            // Added in 64 bits, so the sum cannot wrap at 32.
            src.To = uint64_t{top.Start} + top.Length;
        } else {
            // A numbered part is its content without its own MIME header. Its size comes from the
            // structure, so nothing has to be measured.
            src.Exists = true;
            src.From = t->BodyStart;
            src.To = uint64_t{t->Start} + t->Length;
            src.Size = t->BodySize;
        }
        break;
    case SectionText: {
        const PartRecord* r = numbered ? embedded() : &top;
        if (r == nullptr)
            break;
        src.Exists = true;
        src.From = r->BodyStart;
        src.To = uint64_t{r->Start} + r->Length;
        src.Size = r->BodySize;
        break;
    }
    case SectionHeader:
    case SectionHeaderFields:
    case SectionHeaderFieldsNot: {
        const PartRecord* r = numbered ? embedded() : &top;
        if (r != nullptr)
            header(*r);
        src.Filter = *kind != SectionHeader;
        break;
    }
    case SectionMime: {
        // A sole body, such as part 1 of a plain message, has no MIME header apart from the
        // message's own, so it is left as not existing. A part inside a multipart has one, and it
        // is returned.
        bool parentOk =
            parent == parent_none || s.IsMessageRfc822(s.Records[static_cast<size_t>(parent)]);
        bool leaf = t->FirstChild == 0 || s.IsMessageRfc822(*t);
        if (leaf && t->NextSibling == 0 && parentOk)
            break;
        header(*t);
        break;
    }
    default:
        break;
    }
    return src;
}

// A stream over a section's bytes, its header filtered when the section asks.
void startStream(SectionStream& stream, MessageWindow& window, const SectionSource& src,
                 const FetchItem& item, bool filterNot) {
    // The stream keeps pointers to the window and to the item's field list, so both must outlive
    // it. Assigning a new stream clears the counts of an earlier use.
    stream = SectionStream();
    stream.Source.Fd = window.Fd();
    stream.Source.Window = &window;
    stream.Source.Current = src.From;
    stream.Source.End = src.To;
    stream.Filter = src.Filter;
    stream.FilterNot = filterNot;
    stream.Fields = &item.Fields;
    stream.AddBlankLine = src.Filter;
}

// The unstuffed (and filtered) size of a section, by reading it.
uint64_t measure(MessageWindow& window, const SectionSource& src, const FetchItem& item) {
    // Runs the same code that later sends the data, with nowhere to write, so both give the same
    // count as long as the file does not change in between.
    SectionStream stream;
    startStream(stream, window, src, item, item.Kind2 == SectionHeaderFieldsNot);
    while (!NextSectionChunk(stream, nullptr)) {
    }
    return stream.Produced;
}

// A filtered header within one window is filtered once, into memory: its
// size is what the filter gave, and the literal goes out whole.
bool writeFilteredHeader(ResponseBuffer& response, MessageWindow& window, const SectionSource& src,
                         const FetchItem& item, int kind) {
    SectionStream stream;
    startStream(stream, window, src, item, kind == SectionHeaderFieldsNot);
    // Skip and Limit are not used here; the partial is cut from the finished text below.
    std::string filtered;
    while (!NextSectionChunk(stream, &filtered)) {
    }
    uint64_t total = filtered.size();
    uint64_t from = 0;
    uint64_t size = total;
    // With 40 filtered bytes, <10.100> gives from 10 and size 30. An origin past the end is pulled
    // back to 40 and gives an empty literal.
    if (item.Partial) {
        from = std::min(item.Origin, total);
        size = std::min(total - from, item.Count);
    }
    AppendResponseFormat(response, "{%llu}\r\n", static_cast<unsigned long long>(size));
    AppendResponse(response, filtered.data() + from, static_cast<size_t>(size));
    AppendResponseText(response, " ");
    return true;
}

void markSeen(ImapSession* session, int32_t sequence) {
    FolderView* view = session->View;
    // A folder opened read-only keeps its flags, so fetching a body there changes nothing.
    if (view->ReadOnly)
        return;
    const FolderIndexHeader* header = CurrentHeader(view);
    FolderIndexEntry* entry = EntryBySequence(header, sequence);
    if (entry == nullptr || (GetMessageFlags(view, entry) & kFlagSeen) != 0)
        return;
    // \Seen is kept per reader here: the bit goes into PrivateFlagBits, which runs parallel to
    // PrivateUids, and the shared entry is not touched. The binary search needs the UIDs in
    // ascending order; a UID without a row is left as it is.
    if (view->PrivateFlags) {
        auto row = std::lower_bound(view->PrivateUids.begin(), view->PrivateUids.end(), entry->Uid);
        if (row != view->PrivateUids.end() && *row == entry->Uid)
            view->PrivateFlagBits[static_cast<size_t>(row - view->PrivateUids.begin())] |=
                kFlagSeen;
        return;
    }
    // With a snapshot, the entry found above is the session's own copy. It gets the bit as well,
    // or the flags read right after would not show the change.
    if (!view->Snapshot.empty())
        __atomic_fetch_or(&entry->Flags, kFlagSeen, __ATOMIC_ACQ_REL);
    // Looked up by UID, because sequence numbers in the snapshot and in the live folder can
    // differ. Null means the message is gone from the live folder, so there is nothing to store.
    FolderIndexEntry* live = FindEntryByUid(view->Folder, entry->Uid);
    if (live == nullptr)
        return;
    // An atomic or sets this one bit without losing another flag that is being set at the same
    // moment.
    __atomic_fetch_or(&live->Flags, kFlagSeen, __ATOMIC_ACQ_REL);
    NoteMappedWrite(view->Folder);
    QueueFlagsUpdate(view->Folder, view, entry->Uid);
}

bool setsSeen(const FetchItem& item) {
    // BODY without a section asks for the structure and does not count as reading. Of the RFC822
    // forms, the whole message without PEEK and TEXT count; HEADER and SIZE do not.
    if (item.Kind == FetchKind::Body)
        return item.Section && !item.Peek;
    if (item.Kind == FetchKind::Rfc822)
        return (item.Rfc822Sub == 0 && !item.Peek) || item.Rfc822Sub == 3;
    return false;
}

// A section item: the label, then its data as a literal streamed window by
// window. False while the literal has more to come.
bool writeSection(ImapSession* session, FetchRequest* request, const MessageStructure* structure,
                  FetchItem& item, bool* fatal) {
    ResponseBuffer& response = session->Response;
    // The function has two halves. The first call writes the label and the literal's size and sets
    // Copying; calls made while Copying is set come here and send the next piece.
    if (item.Copying) {
        bool finished = NextSectionChunk(item.Stream, &response.Text);
        if (!finished)
            return false;
        item.Copying = false;
        // The limit was set to the announced size, so a difference means too few bytes: {500} was
        // promised and the file gave 480.
        if (item.Stream.Produced != item.Announced) {
            // Never a literal of the wrong size: the session ends, and the
            // structure is parsed afresh on the next connection.
            const FolderIndexEntry* entry =
                EntryBySequence(CurrentHeader(session->View), request->Current);
            if (entry != nullptr) {
                std::string cache = ParseCacheName(entry->FileName);
                unlinkat(session->View->Folder->DirectoryFd, cache.c_str(), 0);
            }
            for (auto& slot : session->View->ParseRing)
                slot.reset();
            ForgetSharedStructures();
            std::string what = "message data shorter than its structure (parse cache removed): " +
                               session->View->Name.Path + (entry != nullptr ? entry->FileName : "");
            LogApiError(session->Server, what.c_str(), ERROR_FILE_INVALID);
            *fatal = true;
            return true;
        }
        AppendResponseText(response, " ");
        return true;
    }
    if (structure == nullptr) {
        AppendResponseFormat(response, "%s NO %sFETCH insufficient memory\r\n",
                             session->Request.Tag.c_str(), request->Uid ? "UID " : "");
        return true;
    }
    int kind = SectionWhole;
    SectionSource src = sourceOf(*structure, item, &kind);
    writeLabel(response, item);
    if (!src.Exists) {
        AppendResponseText(response, "NIL ");
        return true;
    }
    MessageWindow& window = request->Window;
    // A small filtered header takes one pass instead of two, one to measure and one to send. A
    // larger one goes through the stream so that it is not held in memory whole.
    if (src.Filter && src.To - src.From <= kWindowSize && kind != SectionSize)
        return writeFilteredHeader(response, window, src, item, kind);
    uint64_t total;
    // Just the header is read to be measured; the size of the body is taken from the structure.
    if (src.WithBody) {
        SectionSource head = src;
        head.From = src.HeaderFrom;
        head.To = src.HeaderTo;
        total = measure(window, head, item) + src.BodySize;
    } else if (src.Size >= 0) {
        total = static_cast<uint64_t>(src.Size);
    } else {
        total = measure(window, src, item);
    }
    if (kind == SectionSize) {
        AppendResponseFormat(response, "%llu ", static_cast<unsigned long long>(total));
        return true;
    }
    uint64_t size = total;
    // Of 1000 bytes, <900.200> leaves 100 and <1000.50> leaves 0. Testing the origin first keeps
    // the unsigned subtraction from wrapping.
    if (item.Partial)
        size = item.Origin < total ? std::min(total - item.Origin, item.Count) : 0;
    AppendResponseFormat(response, "{%llu}\r\n", static_cast<unsigned long long>(size));
    if (size == 0) {
        AppendResponseText(response, " ");
        return true;
    }
    startStream(item.Stream, window, src, item, kind == SectionHeaderFieldsNot);
    // The origin counts bytes as sent, not as stored, so it cannot be added to the file position:
    // the section is read from its start and the bytes before the origin are passed over.
    item.Stream.Skip = item.Partial ? item.Origin : 0;
    item.Stream.Limit = static_cast<int64_t>(size);
    item.Announced = size;
    item.Copying = true;
    // Copying is now set, so this call goes to the branch at the top and sends the first piece in
    // the same turn.
    return writeSection(session, request, structure, item, fatal);
}

void writeInternalDate(ResponseBuffer& response, const FolderIndexEntry* entry) {
    uint64_t filetime = uint64_t{entry->InternalDateHigh} << 32 | entry->InternalDateLow;
    // Seconds since 1970, parts of a second dropped. 116445600000000000 is 864000000000 steps past
    // the epoch, which makes 86400 seconds and prints as " 2-Jan-1970 00:00:00 +0000".
    int64_t unixSeconds = (static_cast<int64_t>(filetime) - kUnixEpochFiletime) / 10000000;
    // Dates before 1970 are shown as the first second of 1970.
    if (static_cast<int64_t>(filetime) < kUnixEpochFiletime)
        unixSeconds = 0;
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm utc {};
    gmtime_r(&t, &utc);
    AppendResponseFormat(response, "INTERNALDATE \"%2d-%s-%4d %02d:%02d:%02d +0000\" ", utc.tm_mday,
                         kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                         utc.tm_sec);
}

} // namespace

bool MarkSeenForFetch(ImapSession* session, FetchRequest* request, int32_t sequence) {
    if (std::none_of(request->Items.begin(), request->Items.end(), setsSeen))
        return false;
    // Compares the flags before and after, so true means this fetch changed something. A message
    // already seen, a read-only folder or a UID without a private row gives false, and
    // ContinueFetch then adds no FLAGS of its own.
    FolderView* view = session->View;
    const FolderIndexEntry* entry = EntryBySequence(CurrentHeader(view), sequence);
    if (entry == nullptr)
        return false;
    uint16_t before = GetMessageFlags(view, entry);
    markSeen(session, sequence);
    return GetMessageFlags(view, entry) != before;
}

bool NextSectionChunk(SectionStream& s, std::string* out) {
    // True means the section is finished, false that another call is needed. With the limit used
    // up nothing more is read.
    if (s.Limit == 0)
        return true;
    // Windows are read until one yields bytes: a partial's origin is passed
    // over without a write of nothing.
    uint64_t before = s.Produced;
    bool finished = false;
    if (!s.Filter) {
        // Straight through the copier, which applies the skip and limit itself.
        while (!finished && s.Produced == before) {
            // Skip and Limit are lent to the copier and taken back after the call. Its Produced
            // runs on over the calls, so just the difference is added.
            s.Source.Skip = s.Skip;
            s.Source.Limit = s.Limit;
            uint64_t produced = s.Source.Produced;
            finished = CopyStoredText(s.Source, out);
            s.Produced += s.Source.Produced - produced;
            s.Skip = s.Source.Skip;
            s.Limit = s.Source.Limit;
        }
        return finished;
    }
    // A window in which no field is kept yields nothing, so the next one is read at once. The
    // blank line ends the loop even if the source has more bytes.
    while (!finished && !s.HeaderEnded && s.Produced == before) {
        s.Chunk.clear();
        finished = CopyStoredText(s.Source, &s.Chunk);
        filter(s, s.Chunk.data(), s.Chunk.size(), out);
    }
    if (!finished && !s.HeaderEnded)
        return false;
    // The data ended in the middle of a field name, so the bytes held back in Pending are kept or
    // dropped now.
    if (s.Deciding)
        decide(s, out);
    // Stands in for the blank line that the filter leaves out. It goes through emit so that it is
    // counted in the size and cut by a partial like other bytes, and the flag is cleared so that
    // it is written once.
    if (s.AddBlankLine) {
        s.AddBlankLine = false;
        emit(s, "\r\n", 2, out);
    }
    return true;
}

void WriteFlags(ImapSession* session, uint16_t flags, const uint8_t keywords[8]) {
    WriteFlagList(session, flags, keywords);
}

bool WriteFetchItems(ImapSession* session, FetchRequest* request, const MessageStructure* structure,
                     bool* fatal) {
    // True means the response is finished, unless *fatal is set; false means an item has more to
    // send and the turn should end. ContinueFetch calls again with the same request, and the Done
    // marks lead back to the unfinished item.
    ResponseBuffer& response = session->Response;
    FolderView* view = session->View;
    for (FetchItem& item : request->Items) {
        if (item.Done)
            continue;
        const FolderIndexEntry* entry = EntryBySequence(CurrentHeader(view), request->Current);
        switch (item.Kind) {
        case FetchKind::Flags:
            // Uses the flags captured when the response began, not the current ones, so a change
            // between turns does not show halfway through.
            WriteFlags(session, request->CapturedFlags, GetMessageKeywords(view, entry));
            break;
        case FetchKind::InternalDate:
            writeInternalDate(response, entry);
            break;
        case FetchKind::Uid:
            AppendResponseFormat(response, "UID %u ", entry->Uid);
            break;
        case FetchKind::Envelope:
            // Reads through the message's descriptor, which a message started from the kept header
            // does not have. readsHeadOnly therefore refuses a request that holds ENVELOPE.
            AppendResponseText(response, "ENVELOPE ");
            WriteEnvelope(response, request->MessageFd, 0,
                          structure != nullptr ? structure->Records[0].Length : UINT32_MAX);
            break;
        case FetchKind::BodyStructure:
        case FetchKind::Body:
            // FetchKind::Body covers two things: with a section it is message data, without one it
            // is the short form of the structure.
            if (item.Kind == FetchKind::Body && item.Section) {
                if (!writeSection(session, request, structure, item, fatal))
                    return false;
                // Leaves at once, so that no further item is written after the broken literal.
                if (*fatal)
                    return true;
            } else if (structure != nullptr &&
                       !WriteBodyStructureSteps(response, request->MessageFd, *structure,
                                                item.Kind == FetchKind::BodyStructure, item.Walk,
                                                kFetchTurnBytes)) {
                return false; // more to come: the turn ends here
            }
            break;
        case FetchKind::Rfc822:
            if (!writeSection(session, request, structure, item, fatal))
                return false;
            if (*fatal)
                return true;
            break;
        }
        // Reached once the item is written in full; a later turn passes over it.
        item.Done = true;
    }
    return true;
}

} // namespace foldergate
