/*
 * message_structure.h - the MIME structure of a stored message (a tree of
 * part records with offsets, the MIME values BODYSTRUCTURE needs, body
 * sizes and line counts), its ".stc" parse cache beside the message, and
 * the readers FETCH shares: the windowed reader of a message file and the
 * copier that undoes dot-stuffing.
 *
 * Who includes it: Foldergate's sources, its tests and its fuzz target. The
 * parser and readers are pure over a file descriptor: no session, no
 * globals, no locks. A structure belongs to one session (its parse ring).
 *
 * Stored text: CRLF lines, dot-stuffed, ended by a line holding one dot.
 * Offsets in records are file offsets (32-bit, as the cache file keeps
 * them: a message of 4 GiB or more has no structure). Sizes and line counts
 * are of the unstuffed text.
 *
 * Hostile messages: parts nest at most kMaxPartDepth levels (a deeper part
 * is a leaf with its declared type), a message has at most kMaxPartRecords
 * records (later parts are not split out), a header is read to its real end
 * however long, and only the first kFieldKeep bytes of a MIME field's value
 * are looked at.
 *
 * The cache file: a 60-byte header of little-endian 32-bit words, 80 bytes
 * per record, then the string pool. It is written to a unique name in the
 * folder directory and renamed over the cache's name (no fsync: a reader
 * validates every field against the file and the message and parses afresh
 * on any disagreement). It is used only while its mtime is strictly later
 * than the message's.
 */
#ifndef MERVANE_FOLDERGATE_MESSAGE_STRUCTURE_H
#define MERVANE_FOLDERGATE_MESSAGE_STRUCTURE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace foldergate {

constexpr size_t kWindowSize = 8192;
constexpr int kMaxPartDepth = 64;
constexpr size_t kMaxPartRecords = 65536;
constexpr size_t kFieldKeep = 16384;
constexpr uint32_t kStcMark = 18;
constexpr uint32_t kStcHeaderBytes = 60;
constexpr uint32_t kStcRecordBytes = 80;
// Header word 12 (a writer's working value no reader needs) names the
// parser that wrote the cache: a structure parsed by rules since mended
// (0 before folded fields were unfolded, 2 before a digest's untyped parts
// were messages, 3 before NUL bytes read as 0x80) is parsed afresh.
constexpr uint32_t kStcParserRevision = 4;

// Scanners of MIME field values, shared by the parser and BODYSTRUCTURE.
// A header field unfolded: each line break followed by a blank or a tab
// removed (the blank stays), as every reader of a field value wants it.
std::string UnfoldField(std::string_view field);
bool IsFieldWhite(char c);
size_t SkipFieldWhite(const std::string& text, size_t at);
// The run from at up to white space or one of stops, at most max kept.
std::string FieldRunUpTo(const std::string& text, size_t& at, const char* stops, size_t max);
// A quoted string (a doubled quote stands for one) or a token, at most max
// kept; *tokenThenWhite: a token ended by white space (which ends the list).
std::string ReadFieldValue(const std::string& text, size_t& at, const char* stops, size_t max,
                           bool* tokenThenWhite);

struct PartRecord {
    uint32_t Start = 0;     // the part's first byte (its header)
    uint32_t BodyStart = 0; // after the blank line that ends the header
    uint32_t Length = 0;    // bytes from Start
    uint32_t Lines = 0;     // CR LF pairs in the unstuffed body
    uint32_t BodySize = 0;  // bytes of the unstuffed body
    // Pool offsets; 0: absent.
    uint32_t Type = 0, Subtype = 0, Charset = 0, Name = 0, Encoding = 0, Disposition = 0, Md5 = 0,
             Language = 0, MessageId = 0, Date = 0, Description = 0, Boundary = 0, ContentId = 0;
    uint32_t FirstChild = 0; // record index; 0: none
    uint32_t NextSibling = 0;
};
static_assert(sizeof(PartRecord) == kStcRecordBytes);

// The message file a structure was read from. A file can be replaced under
// its UID (POP3's status mark), so a kept structure is used again only for
// the same file.
struct MessageFileStamp {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = -1;
    int64_t MtimeNs = 0;
    static MessageFileStamp Of(const struct stat& st) {
        return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    bool operator==(const MessageFileStamp& other) const = default;
};

struct MessageStructure {
    uint32_t Uid = 0;
    MessageFileStamp File;           // set by GetMessageStructure
    std::vector<PartRecord> Records; // record 0: the whole file
    std::string Pool;                // "" or NUL, strings with their NULs, NUL

    // The pool string at offset, or nullptr for 0.
    const char* Text(uint32_t offset) const {
        return offset == 0 ? nullptr : Pool.c_str() + offset;
    }
    bool IsType(const PartRecord& record, const char* type, const char* subtype) const;
    bool IsMessageRfc822(const PartRecord& record) const {
        return IsType(record, "message", "rfc822");
    }
    // Returns the offset of an equal string, or adds it; 0 for "".
    uint32_t Intern(const std::string& text);
};

// A NUL byte of a message reads as 0x80 wherever it is read for an answer
// (IMAP4 allows none outside BINARY): one byte for one, so every size and
// offset stays the file's, and a boundary or address holding one still
// matches and is not cut.
void ReplaceNulBytes(char* bytes, size_t count);

// One window of a message file, refilled as the reads move on; its bytes
// come with their NULs replaced.
class MessageWindow {
  public:
    explicit MessageWindow(int fd, uint64_t fileSize) : fd_(fd), size_(fileSize) {}
    // The bytes at offset: at most length and at most kWindowSize of them
    // (*available), or nullptr on a read error or at the end of the file.
    const char* Read(uint64_t offset, size_t length, size_t* available);
    // The first occurrence of bytes at or after offset within length bytes
    // (a match may straddle windows), or -1.
    int64_t Find(const std::string& bytes, uint64_t offset, uint64_t length);
    uint64_t Size() const { return size_; }
    int Fd() const { return fd_; }
    // Another file (or none): the window is emptied.
    void Reset(int fd, uint64_t fileSize) {
        fd_ = fd;
        size_ = fileSize;
        valid_ = 0;
    }
    // The file's first bytes, already known (at most kWindowSize): reads
    // within them need no descriptor.
    void Preload(const std::string& head);

  private:
    int fd_;
    uint64_t size_;
    std::unique_ptr<char[]> buffer_{new char[kWindowSize]};
    uint64_t offset_ = 0;
    size_t valid_ = 0;
};

// The state of copying stored text: one window per call.
struct StoredTextCursor {
    int Fd = -1;
    MessageWindow* Window = nullptr; // reads through it when given (over Fd)
    uint64_t Current = 0;            // file offset of the next read
    uint64_t End = 0;                // file offset the copy stops at
    uint64_t Skip = 0;               // unstuffed bytes to pass over first (a partial's origin)
    int64_t Limit = -1;              // unstuffed bytes still to produce; -1: no limit
    bool AtLineStart = true;
    uint64_t Produced = 0; // bytes produced (after the skip)
    uint64_t Lines = 0;    // CR LF pairs seen
    // Between windows: a dot at a line start (1), a dot and CR (2).
    int Held = 0;
    bool PreviousCr = false;
    bool Finished = false;
};

// Reads one window at the cursor and appends its unstuffed bytes to out
// (nullptr: count only). True once finished: the end offset, the
// terminating line, the limit, or a read error (Finished and Current < End
// with Limit not reached tell the last apart: see CopyFailed).
bool CopyStoredText(StoredTextCursor& cursor, std::string* out);
// Lines and bytes of the unstuffed text in [start, end).
void MeasureStoredText(int fd, uint64_t start, uint64_t end, uint64_t* lines, uint64_t* bytes);

// Parses the message open on fd. False on a read error or a message of
// 4 GiB or more.
bool ParseMessageStructure(int fd, uint32_t uid, MessageStructure* out);

// The cache file's bytes; and a structure from them, only when every field
// agrees with the file, the message size and the UID.
std::string EncodeStructureCache(const MessageStructure& structure);
bool DecodeStructureCache(const std::string& bytes, uint64_t messageSize, uint32_t uid,
                          MessageStructure* out);

// The cache file's name for a message file's ("B123.MSG" -> "B123.stc").
std::string ParseCacheName(const std::string& messageFileName);

// The structure of a message in the directory dirFd: from its cache file
// when that is valid and newer, else parsed (and the cache written). Null
// when the message cannot be opened or read. messageFd: the message file
// already open (kept open), or -1 to open it here.
std::unique_ptr<MessageStructure> GetMessageStructure(int dirFd, const char* fileName, uint32_t uid,
                                                      int messageFd = -1);

} // namespace foldergate

#endif
