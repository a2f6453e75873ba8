/*
 * fetch.h - FETCH and UID FETCH: the request (sequence set, items), the
 * responses written turn by turn, and the writers of ENVELOPE and
 * BODYSTRUCTURE.
 *
 * Who includes it: Foldergate's FETCH sources, its engine (the turns of
 * state ContinueSendingFetchResp) and tests.
 *
 * Turns: a FETCH writes its responses across as many writes as the data
 * needs. One turn ends once the response holds kFetchTurnBytes, or after
 * one window (kWindowSize bytes of stored text) of a body literal, so a
 * 50 MB message costs no more memory than a small one; the engine calls
 * ContinueFetch again, with the folder's lock, after each write. Literal
 * sizes come from the message structure; a copy that cannot fill what it
 * announced ends the session with "* BYE" (never a literal of the wrong
 * size) and removes the message's parse cache.
 *
 * The message file is opened once per message response and shared by its
 * items; it is closed when the response ends or the session does
 * (FreeFetchRequest). A response that reads no more than the top header of
 * a message whose structure and header the process keeps (structure_cache.h)
 * only checks that the file is still there, by one stat, or by none while
 * the folder directory is unchanged since the session last found it. A
 * request of index items only (FLAGS, UID, INTERNALDATE) touches no message
 * file: a file lost since the last scan is found missing by the next one.
 */
#ifndef MERVANE_FOLDERGATE_FETCH_H
#define MERVANE_FOLDERGATE_FETCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "services/foldergate/imap_session.h"
#include "services/foldergate/message_structure.h"

namespace foldergate {

constexpr size_t kFetchTurnBytes = 8192;
constexpr uint64_t kSequenceStar = UINT64_MAX;

struct SequenceRange {
    uint64_t Low = 0; // kSequenceStar for "*"
    uint64_t High = 0;
};

enum class FetchKind { Body, BodyStructure, Envelope, Flags, InternalDate, Rfc822, Uid };

enum SectionKind : int {
    SectionWhole = 0,
    SectionHeader = 1,
    SectionHeaderFields = 2,
    SectionHeaderFieldsNot = 3,
    SectionText = 4,
    SectionMime = 5,
    SectionSize = 6,
};

// A section's bytes as they stream: stored text unstuffed, optionally
// filtered field by field (HEADER.FIELDS), then cut by a partial.
struct SectionStream {
    StoredTextCursor Source; // over the section's stored text, no skip or limit
    bool Filter = false;     // HEADER.FIELDS (.NOT): keep fields by name
    bool FilterNot = false;
    const std::vector<std::string>* Fields = nullptr;
    bool AddBlankLine = false; // a filtered header ends with one CR LF
    uint64_t Skip = 0;         // the partial's origin
    int64_t Limit = -1;        // what is still to produce; -1: all
    uint64_t Produced = 0;
    // The filter's state between windows.
    bool AtLineStart = true;
    bool Deciding = false;
    bool Keep = false;
    bool HeaderEnded = false;
    std::string Pending; // a field name being read
    std::string Chunk;   // one window unstuffed
};

// One window of the stream appended to out (nullptr: counted only); true
// when finished.
bool NextSectionChunk(SectionStream& stream, std::string* out);

// Where a BODY or BODYSTRUCTURE answer written in pieces stands: the parts
// open on the way down from record 0.
struct StructureWalk {
    struct Frame {
        uint32_t Index;     // the part's record
        uint32_t NextChild; // a multipart's next child to write; 0: none left
        bool Opened;        // its start is written
    };
    bool Started = false;
    std::vector<Frame> Stack;
};

struct FetchItem {
    FetchKind Kind = FetchKind::Flags;
    int Rfc822Sub = 0; // 0 RFC822, 1 HEADER, 2 SIZE, 3 TEXT
    bool Peek = false;
    bool Partial = false;
    uint64_t Origin = 0;
    uint64_t Count = 0;
    bool Section = false;   // "[" given
    std::string PartNumber; // as written, a final dot included
    std::vector<std::string> Fields;
    int Kind2 = SectionWhole; // the section kind
    bool Done = false;
    // A literal in progress.
    bool Copying = false;
    uint64_t Announced = 0;
    SectionStream Stream;
    StructureWalk Walk; // a structure in progress
};

struct FetchRequest {
    bool Uid = false;
    std::vector<SequenceRange> Ranges;
    std::vector<FetchItem> Items;
    size_t CurrentRange = 0;
    uint64_t Position = 0; // the last number (or UID) of the range answered; 0 before
    bool RangeStarted = false;
    int32_t CountAtStart = 0;
    bool NotFound = false;
    // The message whose response is being written.
    int32_t Current = 0; // its sequence number; 0: none
    uint32_t CurrentUid = 0;
    uint16_t CapturedFlags = 0;
    bool SeenChanged = false; // this response set \Seen: it carries FLAGS
    int MessageFd = -1;
    MessageWindow Window{-1, 0}; // over MessageFd, shared by the message's items
    // Every item reads at most the top header (flags, sizes, header fields):
    // a message whose header is kept in memory is answered without its file.
    bool HeadOnly = false;
    // Every item lives in the index (FLAGS, UID, INTERNALDATE): no message
    // file is opened or parsed at all.
    bool IndexOnly = false;
};

// ---- Sequence sets (shared with COPY) --------------------------------------
// Reads the set argument; false with the error reply in Response.
bool ParseSequenceSet(ImapSession* session, const char* command, bool uid,
                      std::vector<SequenceRange>* ranges);
// The next selected message's sequence number (0: none left); ranges in the
// order given, each ascending.
int32_t NextSelectedMessage(ImapSession* session, FetchRequest* request);

// ---- FETCH ------------------------------------------------------------------
BOOL FetchCommand(ImapSession* session, bool uid);
// One turn of responses (state ContinueSendingFetchResp).
void ContinueFetch(ImapSession* session);
// Closes what the request holds open and frees it; the session's own.
void FreeFetchRequest(ImapSession* session);

// Sets \Seen on message sequence when an item of the request sets it
// (before any item is written, so that the response's FLAGS are the new
// ones); true when that changed the message's flags.
bool MarkSeenForFetch(ImapSession* session, FetchRequest* request, int32_t sequence);
// Writes the items of the current message; false when a literal has more
// to come (the turn ends). fatal: the session must end (a short copy).
bool WriteFetchItems(ImapSession* session, FetchRequest* request, const MessageStructure* structure,
                     bool* fatal);

// ---- ENVELOPE and BODYSTRUCTURE -----------------------------------------------
// The envelope of the header in [start, end) of the message file, then a blank.
void WriteEnvelope(ResponseBuffer& response, int fd, uint64_t start, uint64_t end);
// An address field's value (as stored, folded or not) as SEARCH matches it:
// "Name <local@domain>" per address (a source route before the local part),
// groups as "name: members;", comments dropped, joined by ", "; the
// unfolded value when it holds no address.
std::string AddressSearchText(const std::string& value);
// "BODYSTRUCTURE " or "BODY " and the structure of record 0, then a blank.
void WriteBodyStructureItem(ResponseBuffer& response, int fd, const MessageStructure& structure,
                            bool extensible);
// The same in pieces: writes until the response holds budget bytes; true
// once the item is complete (walk is then reset). A message of many parts
// is never held whole in memory.
bool WriteBodyStructureSteps(ResponseBuffer& response, int fd, const MessageStructure& structure,
                             bool extensible, StructureWalk& walk, size_t budget);

// "FLAGS (...) " with the given flags and the entry's keywords.
void WriteFlags(ImapSession* session, uint16_t flags, const uint8_t keywords[8]);

} // namespace foldergate

#endif
