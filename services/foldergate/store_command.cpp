// STORE and UID STORE: flags and keywords of the selected folder's messages.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"

namespace foldergate {

namespace {

// Carries out STORE and UID STORE by parsing the message set, the item name and the flag list in
// turn, then changing each message in the set. A syntax error is answered before any message is
// touched. Changes go either to the view's private rows or to the shared index entry, depending on
// the view's PrivateFlags. FETCH answers are collected during the walk and moved behind the
// folder's flag lists before the tagged line is added. The mask here holds the flags a client may
// change; other bits of an entry are carried over untouched.
constexpr uint16_t kStorable = kFlagAnswered | kFlagFlagged | kFlagDeleted | kFlagSeen | kFlagDraft;

enum class StoreMode { Replace, Add, Remove };

const char* uidPrefix(bool uid) {
    return uid ? "UID " : "";
}

// "FLAGS", "+FLAGS", "-FLAGS", each optionally ".SILENT" (any case).
bool parseStoreItem(const std::string& item, StoreMode* mode, bool* silent) {
    // Worked on as a copy that is eaten from the front: "+flags.silent" gives Add, then
    // "flags.silent", then ".silent".
    std::string rest = item;
    *mode = StoreMode::Replace;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        *mode = rest[0] == '+' ? StoreMode::Add : StoreMode::Remove;
        rest.erase(0, 1);
    }
    *silent = false;
    // Compares five characters only, so "FLAGSX" passes here and is refused by the suffix test
    // below.
    if (strncasecmp(rest.c_str(), "FLAGS", 5) != 0)
        return false;
    rest.erase(0, 5);
    if (rest.empty())
        return true;
    *silent = strcasecmp(rest.c_str(), ".SILENT") == 0;
    // After FLAGS the only valid suffix is .SILENT, so the same value tells silence and validity.
    return *silent;
}

// The word at at (up to a blank); at moves past it and its blanks.
std::string nextWord(const std::string& text, size_t* at) {
    // With "1:3 +FLAGS" and at 0 the word is "1:3" and at becomes 4. At the end of the text the
    // word is empty; at must not lie beyond the end, where substr would throw.
    size_t begin = *at;
    size_t end = text.find(' ', begin);
    if (end == std::string::npos)
        end = text.size();
    *at = end;
    while (*at < text.size() && text[*at] == ' ')
        ++*at;
    return text.substr(begin, end - begin);
}

// A private view's row of the UID, made from the entry when missing.
size_t privateRow(FolderView* view, const FolderIndexEntry* entry) {
    // PrivateUids must stay in ascending order for this search, and the three private vectors run
    // in parallel: one index means the same message in each.
    auto row = std::lower_bound(view->PrivateUids.begin(), view->PrivateUids.end(), entry->Uid);
    // The index is taken before the inserts, since inserting into PrivateUids invalidates the
    // iterator.
    auto at = static_cast<size_t>(row - view->PrivateUids.begin());
    if (row == view->PrivateUids.end() || *row != entry->Uid) {
        uint64_t keywords = 0;
        std::memcpy(&keywords, entry->Keywords, sizeof keywords);
        view->PrivateUids.insert(row, entry->Uid);
        view->PrivateFlagBits.insert(view->PrivateFlagBits.begin() + static_cast<long>(at),
                                     entry->Flags);
        view->PrivateKeywords.insert(view->PrivateKeywords.begin() + static_cast<long>(at),
                                     keywords);
    }
    return at;
}

// Works for flags and keyword bits alike. With old 0101 and given 0011, Replace gives 0011, Add
// 0111 and Remove 0100.
uint64_t changed(uint64_t old, uint64_t given, StoreMode mode) {
    switch (mode) {
    case StoreMode::Replace:
        return given;
    case StoreMode::Add:
        return old | given;
    case StoreMode::Remove:
        return old & ~given;
    }
    return old;
}

} // namespace

BOOL StoreCommand(ImapSession* session, bool uid) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    const char* prefix = uidPrefix(uid);
    ResponseBuffer& response = session->Response;
    const std::string& text = session->Request.Text;
    // The position is taken before SkipArguments, and all parsing below moves this local copy
    // instead of the request's cursor.
    size_t at = session->Request.Cursor;
    SkipArguments(session);
    if (at == ImapRequest::npos || at >= text.size()) {
        AppendResponseFormat(response, "%s NO %sSTORE insufficient parameters\r\n", tag, prefix);
        return SendResponse(session);
    }
    SequenceSet set;
    if (!set.Parse(nextWord(text, &at))) {
        AppendResponseFormat(response, "%s NO %sSTORE message set parse error\r\n", tag, prefix);
        return SendResponse(session);
    }
    StoreMode mode;
    bool silent;
    std::string item = nextWord(text, &at);
    // The item is empty when the command ends after the message set, as in "STORE 1".
    if (item.empty() || !parseStoreItem(item, &mode, &silent)) {
        AppendResponseFormat(response, "%s NO bad %sSTORE command\r\n", tag, prefix);
        return SendResponse(session);
    }
    FlagList given;
    std::string bad;
    switch (ParseFlagList(text, &at, true, &given, &bad)) {
    case FlagListError::None:
        break;
    case FlagListError::UnknownFlag:
        AppendResponseFormat(response, "%s NO %sSTORE failed - unknown flag %s\r\n", tag, prefix,
                             Printable(bad).c_str());
        return SendResponse(session);
    case FlagListError::TextAfter:
        AppendResponseFormat(
            response, "%s BAD %sSTORE command invalid syntax - text following )\r\n", tag, prefix);
        return SendResponse(session);
    case FlagListError::NotAtom:
    case FlagListError::Unclosed:
        AppendResponseFormat(response, "%s BAD %sSTORE invalid flag %s\r\n", tag, prefix,
                             Printable(bad.empty() ? "(" : bad).c_str());
        return SendResponse(session);
    }
    FolderView* view = session->View;
    OpenFolder* folder = view->Folder;
    uint64_t keywords = 0;
    // Removing a keyword the folder never had changes nothing: no slot for it.
    switch (KeywordBits(folder, given.Keywords, mode != StoreMode::Remove, &keywords, &bad)) {
    case KeywordError::None:
        break;
    case KeywordError::TooLong:
        AppendResponseFormat(response, "%s NO %sSTORE failed - keyword too long %s\r\n", tag,
                             prefix, Printable(bad).c_str());
        return SendResponse(session);
    case KeywordError::NoSlot:
        AppendResponseFormat(response, "%s NO %sSTORE failed - cannot create keyword %s\r\n", tag,
                             prefix, Printable(bad).c_str());
        return SendResponse(session);
    }
    // Marks where this command's FETCH answers begin, so that they can be cut out again after the
    // walk.
    size_t answersAt = response.Text.size();
    const FolderIndexHeader* header = CurrentHeader(view);
    // The view may be looking at a snapshot instead of the folder's live index. Entries met in the
    // walk are then only a source of UIDs, and the change must go to the live entry with the same
    // UID.
    bool onSnapshot = header != IndexHeader(folder);
    // These two decide the tagged line. A vanished message does not stop the walk: the others in
    // the set are still changed, and the NO comes at the end.
    bool matched = false;
    bool deleted = false;
    ForEachInSet(header, header->MessageCount, set, uid, [&](int32_t n, FolderIndexEntry* entry) {
        matched = true;
        FolderIndexEntry* live = onSnapshot ? FindEntryByUid(folder, entry->Uid) : entry;
        // Looks for the message file itself without following a link. A missing file does not
        // prevent the flag change, but it suppresses the queued update and the FETCH answer.
        bool exists = live != nullptr && faccessat(folder->DirectoryFd, live->FileName, F_OK,
                                                   AT_SYMLINK_NOFOLLOW) == 0;
        if (live == nullptr) {
            deleted = true;
            return true;
        }
        uint64_t oldKeywords = 0;
        // Old values are read through the view, so a private view builds on its own earlier
        // changes and not on the shared entry.
        std::memcpy(&oldKeywords, GetMessageKeywords(view, live), sizeof oldKeywords);
        uint16_t oldFlags = GetMessageFlags(view, live);
        auto flags = static_cast<uint16_t>(changed(oldFlags & kStorable, given.Flags, mode));
        uint64_t newKeywords = changed(oldKeywords, keywords, mode);
        if (view->PrivateFlags) {
            size_t row = privateRow(view, live);
            // Only the storable bits of the row are replaced; the shared entry is not written in
            // this branch.
            view->PrivateFlagBits[row] = static_cast<uint16_t>(
                (view->PrivateFlagBits[row] & ~kStorable) | (flags & kStorable));
            view->PrivateKeywords[row] = newKeywords;
        } else if ((oldFlags & kStorable) != flags || oldKeywords != newKeywords) {
            // Another writer may change the flags between the load and the exchange. A failed
            // exchange puts the current value in stored, and the loop builds wanted again from it,
            // so bits outside kStorable set meanwhile are not lost.
            uint16_t stored = __atomic_load_n(&live->Flags, __ATOMIC_ACQUIRE);
            uint16_t wanted;
            do {
                wanted = static_cast<uint16_t>((stored & ~kStorable) | flags);
            } while (!__atomic_compare_exchange_n(&live->Flags, &stored, wanted, false,
                                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
            std::memcpy(live->Keywords, &newKeywords, sizeof newKeywords);
            // Reached only when flags or keywords differ: storing what is already there neither
            // writes the index nor queues an update.
            NoteMappedWrite(folder);
            if (exists)
                QueueFlagsUpdate(folder, view, live->Uid);
        }
        if (silent)
            return true;
        if (!exists) {
            deleted = true;
            return true;
        }
        // The number n comes from the header being walked, the one the client's numbering refers
        // to, even if the live entry sits elsewhere. The UID form must also name the UID in its
        // answer.
        if (uid)
            AppendResponseFormat(response, "* %d FETCH (UID %u ", n, live->Uid);
        else
            AppendResponseFormat(response, "* %d FETCH (", n);
        // Read again after the change, so the client is told the resulting flags and not the ones
        // it sent.
        WriteFlagList(session, GetMessageFlags(view, live), GetMessageKeywords(view, live));
        response.Text.back() = ')'; // in place of the list's trailing blank
        AppendResponseText(response, "\r\n");
        return true;
    });
    // The folder's flag lists go before the messages' answers, and tell
    // whether new keywords can still be had as the changes left the folder.
    std::string answers = response.Text.substr(answersAt);
    // The answers were copied out first, because this cut drops them from the buffer; they are
    // appended again after the flag lists.
    response.Text.resize(answersAt);
    ReportNewFlags(session);
    AppendResponseText(response, answers);
    // Absent UIDs are not an error (RFC 3501 6.4.8); absent numbers are.
    if (!matched && !uid)
        AppendResponseFormat(response, "%s NO %sSTORE no matching messages\r\n", tag, prefix);
    else if (deleted && !silent)
        AppendResponseFormat(response, "%s NO %sSTORE a referenced message has been deleted\r\n",
                             tag, prefix);
    else
        AppendResponseFormat(response, "%s OK %sSTORE completed\r\n", tag, prefix);
    return SendResponse(session);
}

// The form with message numbers; StoreCommand does the work for both, and uid changes how the set
// is read and how replies are worded.
BOOL HandleStore(ImapSession* session) {
    return StoreCommand(session, false);
}

} // namespace foldergate
