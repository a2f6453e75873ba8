/*
 * index_format.h - the on-disk layouts of a folder's "folder.imp" (message
 * index, versions 1 to 5) and "keyword.imp" (keyword names).
 *
 * Who includes it: Foldergate's folder store and its tests. These are file
 * formats: every offset and size below is a contract with the files already
 * on disk and must not change. All integers are little-endian; the records
 * are read and written in place in a MAP_SHARED mapping, so they are plain
 * structs of fixed-width fields (no pointers, no padding: the static_asserts
 * pin each offset).
 *
 * folder.imp (version 5): the 352-byte header, then Capacity entries of 60
 * bytes; the file is a whole number of 4096-byte pages and everything after
 * the last entry in use is zero. Entries 1..MessageCount are in strictly
 * ascending UID order. keyword.imp: 64 slots of 32 bytes, each a
 * NUL-terminated name (empty: free).
 *
 * The older versions are only read, by the upgrade (index_upgrade.cpp), at
 * the offsets named by the kV1... and kV2... constants.
 */
#ifndef MERVANE_FOLDERGATE_STORE_INDEX_FORMAT_H
#define MERVANE_FOLDERGATE_STORE_INDEX_FORMAT_H

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the index files are little-endian");

namespace foldergate {

constexpr uint32_t kIndexVersion = 5;
constexpr uint32_t kIndexHeaderSize = 348; // the HeaderSize field, not sizeof
constexpr uint32_t kIndexEntrySize = 60;
constexpr uint32_t kIndexEntryOffset = 352;
constexpr uint32_t kIndexPage = 4096;
constexpr uint16_t kHeaderWritten = 0x0008;
constexpr size_t kIndexFileNameMax = 24; // characters of FileName
constexpr size_t kMessageDirectoryField = 261;
constexpr size_t kPatternField = 25;

constexpr size_t kKeywordFileSize = 2048;
constexpr size_t kKeywordSlots = 64;
constexpr size_t kKeywordSlotSize = 32;

// Message flags of an entry.
constexpr uint16_t kFlagAnswered = 0x01;
constexpr uint16_t kFlagFlagged = 0x02;
constexpr uint16_t kFlagDeleted = 0x04;
constexpr uint16_t kFlagSeen = 0x08;
constexpr uint16_t kFlagDraft = 0x10;
constexpr uint16_t kFlagRecent = 0x20;

struct FolderIndexHeader {
    uint32_t Version;
    uint32_t HeaderSize;
    uint32_t EntrySize;
    uint16_t HeaderFlags;
    uint8_t Reserved14[2];
    int32_t MessageCount;
    int32_t Capacity;
    uint32_t NextUid;
    uint32_t UidValidity;
    char MessageDirectory[kMessageDirectoryField]; // "./": the folder's own directory
    char MessagePattern[kPatternField];            // "*.msg"
    char ExtraPattern[kPatternField];              // "*.drt"
    uint8_t Reserved343;
    uint32_t EntryOffset;
    uint8_t Reserved348[4];
};

struct FolderIndexEntry {
    uint32_t Uid;
    uint16_t Flags;
    uint8_t Reserved6[2];
    uint32_t Reserved8;
    uint32_t Reserved12;
    uint32_t InternalDateLow; // FILETIME: 100 ns since 1601-01-01 UTC, low word first
    uint32_t InternalDateHigh;
    char FileName[kIndexFileNameMax + 1];
    uint8_t Keywords[8]; // bit k of byte j: keyword slot 8 * j + k
    uint8_t Reserved57[3];
};

static_assert(offsetof(FolderIndexHeader, HeaderFlags) == 12);
static_assert(offsetof(FolderIndexHeader, MessageCount) == 16);
static_assert(offsetof(FolderIndexHeader, Capacity) == 20);
static_assert(offsetof(FolderIndexHeader, NextUid) == 24);
static_assert(offsetof(FolderIndexHeader, UidValidity) == 28);
static_assert(offsetof(FolderIndexHeader, MessageDirectory) == 32);
static_assert(offsetof(FolderIndexHeader, MessagePattern) == 293);
static_assert(offsetof(FolderIndexHeader, ExtraPattern) == 318);
static_assert(offsetof(FolderIndexHeader, EntryOffset) == 344);
static_assert(sizeof(FolderIndexHeader) == kIndexEntryOffset);

static_assert(offsetof(FolderIndexEntry, Flags) == 4);
static_assert(offsetof(FolderIndexEntry, Reserved8) == 8);
static_assert(offsetof(FolderIndexEntry, InternalDateLow) == 16);
static_assert(offsetof(FolderIndexEntry, FileName) == 24);
static_assert(offsetof(FolderIndexEntry, Keywords) == 49);
static_assert(sizeof(FolderIndexEntry) == kIndexEntrySize);
static_assert(kIndexEntryOffset % alignof(FolderIndexEntry) == 0);
static_assert(kIndexEntrySize % alignof(FolderIndexEntry) == 0);

// ---- Older versions, read by the upgrade only -------------------------------
// Version 1 header: HeaderFlags 12, MessageCount 16, NextUid 24, UidValidity
// 28, MessageDirectory 32 (261), MessagePattern 293 (16), ExtraPattern 309
// (19), EntryOffset 328. Entries of 44 bytes: Uid 0, Flags 4, u32 at 8, 12
// and 16, FileName 20 (16), Keywords 36.
constexpr size_t kV1MessagePattern = 293;
constexpr size_t kV1MessagePatternField = 16;
constexpr size_t kV1ExtraPattern = 309;
constexpr size_t kV1ExtraPatternField = 19;
constexpr size_t kV1EntryOffsetField = 328;
constexpr size_t kV1EntrySize = 44;
constexpr size_t kV1FileName = 20;
constexpr size_t kV1FileNameField = 16;
constexpr size_t kV1Keywords = 36;
// Versions 2 and 3: the version 5 header with entries of 56 bytes: Uid 0,
// Flags 4, u32 at 8 and 12 (carried), u32 at 16 (dropped), FileName 20 (25),
// Keywords 45. Version 4 is laid out as version 5.
constexpr size_t kV2EntrySize = 56;
constexpr size_t kV2FileName = 20;
constexpr size_t kV2Keywords = 45;

// FILETIME of a Unix time in nanoseconds.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull; // 1970-01-01 in 100 ns units
inline uint64_t FileTimeFromUnixNs(int64_t ns) {
    return kFileTimeUnixEpoch + static_cast<uint64_t>(ns / 100);
}
inline uint64_t EntryInternalDate(const FolderIndexEntry& e) {
    return (static_cast<uint64_t>(e.InternalDateHigh) << 32) | e.InternalDateLow;
}
inline void SetEntryInternalDate(FolderIndexEntry& e, uint64_t fileTime) {
    e.InternalDateLow = static_cast<uint32_t>(fileTime);
    e.InternalDateHigh = static_cast<uint32_t>(fileTime >> 32);
}

} // namespace foldergate

#endif
