// folder.imp as bytes: checks, a new image and the upgrade of old versions.
#include "services/foldergate/store/index_image.h"

#include <cstring>

#include "platform/names.h"

namespace foldergate {

namespace {

// Copied out byte by byte because the entry offset of an old image comes from the file itself, so
// a field may lie at any alignment.
uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint16_t readU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The search stops at the end of the field, so strlen or strcmp is called on a stored string only
// after this has returned true.
bool terminated(const char* field, size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

// A stored file name: terminated within its field, non-empty, one safe
// component, and it fits the version 5 field.
bool validFileName(const char* field, size_t size) {
    if (!terminated(field, size))
        return false;
    size_t length = std::strlen(field);
    return length > 0 && length <= kIndexFileNameMax && MvIsSafeComponent(field);
}

// Takes at most fromSize bytes, so the source needs no terminator, and cuts to toSize - 1 so the
// result has one. Bytes of the target after the terminator are left as they were; in the upgrade
// they are already zero. toSize must not be 0.
void copyField(char* to, size_t toSize, const uint8_t* from, size_t fromSize) {
    size_t length = strnlen(reinterpret_cast<const char*>(from), fromSize);
    length = std::min(length, toSize - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

// Leaves the reason for the caller to log; why may be null. The result is false for use in a
// return, but the callers below return their own failure value instead.
bool fail(std::string* why, const char* text) {
    if (why != nullptr)
        *why = text;
    return false;
}

} // namespace

// Counts whole entries only. One page gives (4096 - 352) / 60 = 62, with 24 bytes left over at the
// end.
int32_t CapacityOfSize(size_t size) {
    if (size < kIndexEntryOffset)
        return 0;
    return static_cast<int32_t>((size - kIndexEntryOffset) / kIndexEntrySize);
}

// An exact multiple stays as it is: 4096 gives 4096, 4097 gives 8192, and 0 gives 0.
size_t RoundToPage(size_t size) {
    return (size + kIndexPage - 1) / kIndexPage * kIndexPage;
}

bool ValidMessagePattern(const char* pattern, size_t field) {
    if (!terminated(pattern, field))
        return false;
    size_t length = std::strlen(pattern);
    // The limits count the leading "*.", so 3 to 10 characters leave an extension of 1 to 8.
    if (length < 3 || length > 10 || pattern[0] != '*' || pattern[1] != '.')
        return false;
    // Plain ASCII ranges, independent of the locale. A second dot, a slash or another wildcard
    // ends the check with false.
    for (size_t i = 2; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// The header is checked before the entries, since the loop relies on MessageCount lying within the
// image. NextUid is the only field ever written here, and only after everything else has passed.
// The image must be aligned for the header struct.
ImageCheck CheckIndexImage(uint8_t* image, size_t size, std::string* why) {
    if (size < kIndexEntryOffset) {
        fail(why, "shorter than its header");
        return ImageCheck::Damaged;
    }
    auto* header = reinterpret_cast<FolderIndexHeader*>(image);
    // Worked out from the real size: MessageCount is held against the bytes present, not against
    // the Capacity field in the header.
    int32_t capacity = CapacityOfSize(size);
    const char* problem = nullptr;
    if (header->Version != kIndexVersion)
        problem = "unknown version";
    else if (header->HeaderSize != kIndexHeaderSize || header->EntrySize != kIndexEntrySize ||
             header->EntryOffset != kIndexEntryOffset)
        problem = "sizes or entry offset";
    else if (header->MessageCount < 0 || header->MessageCount > capacity)
        problem = "message count beyond the file";
    else if (!terminated(header->MessageDirectory, sizeof header->MessageDirectory) ||
             std::strcmp(header->MessageDirectory, "./") != 0)
        problem = "message directory";
    else if (!ValidMessagePattern(header->MessagePattern, sizeof header->MessagePattern) ||
             !ValidMessagePattern(header->ExtraPattern, sizeof header->ExtraPattern))
        problem = "patterns";
    if (problem != nullptr) {
        fail(why, problem);
        return ImageCheck::Damaged;
    }
    auto* entries = reinterpret_cast<FolderIndexEntry*>(image + kIndexEntryOffset);
    // Starting at 0 makes the one comparison refuse a first UID of 0 as well as duplicates and
    // descending UIDs.
    uint32_t last = 0;
    for (int32_t i = 0; i < header->MessageCount; ++i) {
        const FolderIndexEntry& entry = entries[i];
        if (entry.Uid <= last) {
            fail(why, "UIDs not ascending");
            return ImageCheck::Damaged;
        }
        if (!validFileName(entry.FileName, sizeof entry.FileName)) {
            fail(why, "file name");
            return ImageCheck::Damaged;
        }
        last = entry.Uid;
    }
    // With no entries last is still 0, so an empty index passes with any NextUid but 0.
    if (header->NextUid > last)
        return ImageCheck::Good;
    // Adding 1 to the highest UID would wrap to 0, so there is no value left to mend with.
    if (last == UINT32_MAX) {
        fail(why, "UIDs exhausted");
        return ImageCheck::Damaged;
    }
    // For example, a last UID of 41 with NextUid 41 or lower becomes 42.
    header->NextUid = last + 1;
    return ImageCheck::Mended;
}

std::vector<uint8_t> NewIndexImage(uint32_t uidValidity) {
    // The zero fill also supplies the empty entries and the zero tail that the format asks for.
    std::vector<uint8_t> image(kIndexPage, 0);
    auto* header = reinterpret_cast<FolderIndexHeader*>(image.data());
    header->Version = kIndexVersion;
    header->HeaderSize = kIndexHeaderSize;
    header->EntrySize = kIndexEntrySize;
    header->HeaderFlags = kHeaderWritten;
    header->MessageCount = 0;
    header->Capacity = CapacityOfSize(image.size());
    header->NextUid = uidValidity;
    header->UidValidity = uidValidity;
    std::strcpy(header->MessageDirectory, "./");
    std::strcpy(header->MessagePattern, "*.msg");
    std::strcpy(header->ExtraPattern, "*.drt");
    header->EntryOffset = kIndexEntryOffset;
    return image;
}

// Converts in one pass: fields are read from the old bytes at their version's offsets and written
// to a fresh version 5 image, which then goes through CheckIndexImage. The old image is never
// changed, so a refusal leaves nothing half converted.
std::optional<std::vector<uint8_t>> UpgradeIndexImage(const std::vector<uint8_t>& old,
                                                      const std::string& folderPath,
                                                      const MessageFileTime& fileTime, uint64_t now,
                                                      std::string* why) {
    (void)folderPath;
    // Covers every fixed header offset read below, the furthest ending at byte 348. Version 1
    // files are held to the same minimum although their header is shorter.
    if (old.size() < kIndexEntryOffset) {
        fail(why, "shorter than its header");
        return std::nullopt;
    }
    const uint8_t* p = old.data();
    uint32_t version = readU32(p);
    if (version < 1 || version > 4) {
        fail(why, "unknown version");
        return std::nullopt;
    }
    // A stored count above INT32_MAX turns negative here and is refused by the range check below.
    int32_t count = static_cast<int32_t>(readU32(p + 16));
    size_t entrySize = version == 1 ? kV1EntrySize : version <= 3 ? kV2EntrySize : kIndexEntrySize;
    uint64_t entryOffset = version == 1 ? readU32(p + kV1EntryOffsetField) : readU32(p + 344);
    uint64_t headerEnd = version == 1 ? kV1EntryOffsetField + 4 : kIndexHeaderSize;
    // Version 1 is left out because its layout has no such size fields.
    if (version > 1 && (readU32(p + 4) != kIndexHeaderSize || readU32(p + 8) != entrySize)) {
        fail(why, "sizes");
        return std::nullopt;
    }
    // The sum is done in 64 bits, so even the largest count times 60 cannot wrap and slip under
    // the file size.
    if (count < 0 || entryOffset < headerEnd ||
        entryOffset + static_cast<uint64_t>(count) * entrySize > old.size()) {
        fail(why, "entries beyond the file");
        return std::nullopt;
    }
    if (!terminated(reinterpret_cast<const char*>(p + 32), kMessageDirectoryField)) {
        fail(why, "message directory");
        return std::nullopt;
    }

    // 62 entries need 352 + 3720 = 4072 bytes and fit one page; 63 need 4132 and take two, which
    // gives a Capacity of 130.
    size_t size = RoundToPage(kIndexEntryOffset + static_cast<size_t>(count) * kIndexEntrySize);
    std::vector<uint8_t> image(size, 0);
    auto* header = reinterpret_cast<FolderIndexHeader*>(image.data());
    header->Version = kIndexVersion;
    header->HeaderSize = kIndexHeaderSize;
    header->EntrySize = kIndexEntrySize;
    header->HeaderFlags = static_cast<uint16_t>(readU16(p + 12) | kHeaderWritten);
    header->MessageCount = count;
    header->Capacity = CapacityOfSize(size);
    header->NextUid = readU32(p + 24);
    header->UidValidity = readU32(p + 28);
    std::strcpy(header->MessageDirectory, "./");
    if (version == 1) {
        copyField(header->MessagePattern, kPatternField, p + kV1MessagePattern,
                  kV1MessagePatternField);
        copyField(header->ExtraPattern, kPatternField, p + kV1ExtraPattern, kV1ExtraPatternField);
    } else {
        copyField(header->MessagePattern, kPatternField, p + 293, kPatternField);
        copyField(header->ExtraPattern, kPatternField, p + 318, kPatternField);
    }
    // Patterns decide which files are deleted with the folder: only the shape
    // this server writes is kept.
    if (!ValidMessagePattern(header->MessagePattern, kPatternField))
        std::strcpy(header->MessagePattern, "*.msg");
    if (!ValidMessagePattern(header->ExtraPattern, kPatternField))
        std::strcpy(header->ExtraPattern, "*.drt");
    header->EntryOffset = kIndexEntryOffset;

    auto* entries = reinterpret_cast<FolderIndexEntry*>(image.data() + kIndexEntryOffset);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* from = p + entryOffset + static_cast<size_t>(i) * entrySize;
        FolderIndexEntry& to = entries[i];
        // Only the fields copied here are carried over; the word at 16 of versions 1 to 3 is
        // dropped, and the reserved bytes stay zero.
        to.Uid = readU32(from);
        to.Flags = readU16(from + 4);
        to.Reserved8 = readU32(from + 8);
        to.Reserved12 = readU32(from + 12);
        const uint8_t* name = from + (version == 1 ? kV1FileName : version <= 3 ? kV2FileName : 24);
        size_t nameField = version == 1 ? kV1FileNameField : kIndexFileNameMax + 1;
        // Tested before the copy, because copyField would quietly accept an unterminated name and
        // end it itself.
        if (!terminated(reinterpret_cast<const char*>(name), nameField)) {
            fail(why, "file name");
            return std::nullopt;
        }
        copyField(to.FileName, sizeof to.FileName, name, nameField);
        const uint8_t* keywords = from + (version == 1   ? kV1Keywords
                                          : version <= 3 ? kV2Keywords
                                                         : 49);
        std::memcpy(to.Keywords, keywords, sizeof to.Keywords);
        // Each later source overrides the one before. Version 4 starts from its stored date and
        // older versions from now, which the last-write time then replaces. For every version the
        // birth lookup has the final word when it finds the file.
        uint64_t date = version == 4
                            ? (static_cast<uint64_t>(readU32(from + 20)) << 32) | readU32(from + 16)
                            : now;
        if (version < 4) {
            if (auto written = fileTime(to.FileName, false))
                date = *written;
        }
        if (auto born = fileTime(to.FileName, true))
            date = *born;
        SetEntryInternalDate(to, date);
    }
    // Nothing above has checked UID order or the form of the names, so this decides whether the
    // result is usable. Mended is accepted, as the raised NextUid is already in the image.
    if (CheckIndexImage(image.data(), image.size(), why) == ImageCheck::Damaged)
        return std::nullopt;
    return image;
}

} // namespace foldergate
