// Keywords: a folder's 64 named slots, and the flag lists of STORE and APPEND.
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"

namespace foldergate {

namespace {

const char* const kSystemFlags[] = {"Answered", "Flagged", "Deleted", "Seen", "Draft"};

char* slotName(OpenFolder* folder, int slot) {
    return folder->Keywords + static_cast<size_t>(slot) * kKeywordSlotSize;
}

} // namespace

int FindFreeKeywordSlot(OpenFolder* folder, uint64_t claimed) {
    const FolderIndexHeader* header = IndexHeader(folder);
    int32_t count = IndexMessageCount(folder);
    uint64_t used = claimed;
    for (int32_t n = 1; n <= count; ++n) {
        uint64_t bits = 0;
        std::memcpy(&bits, EntryBySequence(header, n)->Keywords, sizeof bits);
        used |= bits;
    }
    for (int slot = 0; slot < static_cast<int>(kKeywordSlots); ++slot)
        if ((used & (uint64_t{1} << slot)) == 0)
            return slot;
    return -1;
}

bool KeywordSlotsLeft(OpenFolder* folder) {
    for (size_t slot = 0; slot < kKeywordSlots; ++slot)
        if (slotName(folder, static_cast<int>(slot))[0] == '\0')
            return true;
    return FindFreeKeywordSlot(folder) >= 0;
}

int FindKeyword(OpenFolder* folder, const char* name, bool create, uint64_t* claimed) {
    size_t length = std::strlen(name);
    // A name is kept whole or not at all: a cut one would match other names.
    if (length == 0 || length > kKeywordNameMax)
        return -1;
    int slot = 0;
    for (; slot < static_cast<int>(kKeywordSlots); ++slot) {
        const char* held = slotName(folder, slot);
        if (held[0] == '\0')
            break;
        if (strncasecmp(held, name, kKeywordSlotSize) == 0) {
            if (claimed != nullptr)
                *claimed |= uint64_t{1} << slot;
            return slot;
        }
    }
    if (!create)
        return -1;
    // A slot no message uses may be given a new name, but not one this
    // command has already handed out: its bits are on no message yet.
    if (slot == static_cast<int>(kKeywordSlots)) {
        slot = FindFreeKeywordSlot(folder, claimed != nullptr ? *claimed : 0);
        if (slot < 0)
            return -1;
    }
    // keyword.imp is made without a sync (empty, it is as good lost); the
    // first name it holds needs its entry in the folder on the disk.
    fsync(folder->DirectoryFd);
    char* held = slotName(folder, slot);
    std::memset(held, 0, kKeywordSlotSize);
    std::memcpy(held, name, length);
    NoteMappedWrite(folder);
    if (claimed != nullptr)
        *claimed |= uint64_t{1} << slot;
    return slot;
}

KeywordError KeywordBits(OpenFolder* folder, const std::vector<std::string>& names, bool create,
                         uint64_t* bits, std::string* failed) {
    if (create)
        for (const std::string& name : names)
            if (name.size() > kKeywordNameMax) {
                *failed = name;
                return KeywordError::TooLong;
            }
    // The names as they were, so a command that cannot have every slot it
    // asks for leaves the table unchanged.
    std::string before(folder->Keywords, kKeywordSlots * kKeywordSlotSize);
    uint64_t claimed = 0;
    for (const std::string& name : names) {
        int slot = FindKeyword(folder, name.c_str(), create, &claimed);
        if (slot >= 0)
            continue;
        if (!create)
            continue;
        *failed = name;
        std::memcpy(folder->Keywords, before.data(), before.size());
        NoteMappedWrite(folder);
        return KeywordError::NoSlot;
    }
    *bits |= claimed;
    return KeywordError::None;
}

FlagListError ParseFlagList(const std::string& text, size_t* at, bool bare, FlagList* out,
                            std::string* bad) {
    size_t p = *at;
    while (p < text.size() && text[p] == ' ')
        ++p;
    bool listed = p < text.size() && text[p] == '(';
    if (!listed && !bare)
        return FlagListError::Unclosed;
    if (listed)
        ++p;
    bool closed = false;
    for (;;) {
        while (p < text.size() && text[p] == ' ')
            ++p;
        if (p >= text.size())
            break;
        if (text[p] == ')') {
            if (!listed) {
                *bad = ")";
                return FlagListError::NotAtom;
            }
            ++p;
            closed = true;
            break;
        }
        size_t begin = p;
        if (text[p] == '\\')
            ++p;
        while (p < text.size() && text[p] != ' ' && text[p] != ')')
            ++p;
        std::string token = text.substr(begin, p - begin);
        if (token[0] == '\\') {
            std::string flag = token.substr(1);
            int bit = -1;
            for (int i = 0; i < 5; ++i)
                if (strcasecmp(flag.c_str(), kSystemFlags[i]) == 0)
                    bit = i;
            if (bit < 0) {
                *bad = flag;
                return IsFlagAtom(flag.c_str()) || flag.empty() ? FlagListError::UnknownFlag
                                                                : FlagListError::NotAtom;
            }
            out->Flags = static_cast<uint16_t>(out->Flags | (1u << bit));
            continue;
        }
        if (!IsFlagAtom(token.c_str())) {
            *bad = token;
            return FlagListError::NotAtom;
        }
        out->Keywords.push_back(std::move(token));
    }
    if (listed && !closed)
        return FlagListError::Unclosed;
    *at = p;
    if (!bare)
        return FlagListError::None;
    while (p < text.size() && text[p] == ' ')
        ++p;
    if (p < text.size()) {
        *bad = text.substr(p);
        return FlagListError::TextAfter;
    }
    return FlagListError::None;
}

} // namespace foldergate
