// The serving side of the remote registry: one session over standard input and output.
#include "tools/mvreg/serve.h"

#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "platform/registry.h"
#include "platform/registry_wire.h"
#include "platform/root.h"

namespace {

using mvwire::Reader;
using mvwire::Writer;

// The longest key path a request may name (many names of 255 characters).
constexpr uint32_t kMaxPath = 32u << 10;
// The longest secret sealed or unsealed at once.
constexpr uint32_t kMaxSecret = 64u << 10;
// The part of the mail-name file's first line that is read.
constexpr size_t kMaxMailNameLine = 1024;

// Answers registry requests one at a time: handle reads the first byte, runs the matching
// operation and writes a result code with any payload. A false return means the request itself was
// malformed and ServeRegistry ends the session; a failed registry call is an ordinary answer and
// the session goes on. Handles the sender opened live in keys_ under numbers, while groupKeys_
// holds one handle per open transaction level so that a stalled group can be undone. A group frame
// feeds its requests back through handle with inFrame_ set, which is what admits kGroupKey and
// kCheck.
class Session {
  public:
    // The rollback comes before the closes, so leaving ServeRegistry by any return also undoes a
    // group that is still open.
    ~Session() {
        giveUpGroup();
        for (auto& [id, key] : keys_)
            RegCloseKey(key);
    }

    // True while a change group is open here (its hive's writers wait).
    bool inGroup() const { return !groupKeys_.empty(); }

    // Rolls back every level of an open change group.
    void giveUpGroup() {
        // Works from the innermost level outwards, as nested transactions must end. With no level
        // open it does nothing, so a second call is harmless.
        while (!groupKeys_.empty()) {
            RegRollbackTransaction(groupKeys_.back());
            RegCloseKey(groupKeys_.back());
            groupKeys_.pop_back();
        }
    }

    // The answer to one request; false when the request is malformed.
    bool handle(std::string_view body, Writer* out) {
        Reader r(body);
        uint8_t op = r.u8();
        // The operations dispatched here read the rest of the body themselves, because what
        // follows their first byte differs; those past this point share a 32-bit key number as
        // their first field.
        if (op == mvwire::kSeal || op == mvwire::kUnseal)
            return seal(op == mvwire::kSeal, r, out);
        if (op == mvwire::kGroup)
            return group(r, out, false);
        if (op == mvwire::kTryGroup)
            return group(r, out, true);
        if (op == mvwire::kMachineFacts)
            return machineFacts(r, out);
        if (op == mvwire::kDestroyMailboxAside)
            return destroyMailboxAside(r, out);
        uint32_t id = r.u32();
        if (!r.ok())
            return false;
        // An unknown number gives nullptr here, not a malformed request. The cases below that use
        // key turn it into ERROR_INVALID_HANDLE, so a stale number costs the sender an error code
        // and not the session.
        HKEY key = lookup(id);
        switch (op) {
        // Opens a key under a number the sender picked, so that later requests in the same frame
        // can name it without waiting for an answer. The number must lie in the range from
        // kGroupKeyBase and be unused in this frame. Mode 0 opens an existing key, 1 opens or
        // creates, 2 insists on creating.
        case mvwire::kGroupKey: {
            uint32_t root = r.u32();
            std::string path(r.text(kMaxPath));
            uint8_t mode = r.u8();
            if (!done(r) || !inFrame_ || id < mvwire::kGroupKeyBase || mode > 2 ||
                groupLocal_.count(id) != 0 || groupLocal_.size() >= mvwire::kMaxOpenKeys)
                return false;
            HKEY base = root == mvwire::kRootCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
            HKEY opened = nullptr;
            DWORD disposition = 0;
            LONG rc = mode == 0 ? RegOpenKeyEx(base, path.c_str(), 0, KEY_ALL_ACCESS, &opened)
                                : RegCreateKeyEx(base, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &opened, &disposition);
            // A key that is gone is reported as deleted, the same translation observe makes, which
            // keeps it apart from a missing value.
            if (rc == ERROR_FILE_NOT_FOUND && mode == 0)
                rc = ERROR_KEY_DELETED;
            // Mode 2 met a key that was already there: the call succeeded and returned a handle,
            // so the code is changed to a failure and the handle is closed below instead of being
            // kept.
            if (rc == ERROR_SUCCESS && mode == 2 && disposition != REG_CREATED_NEW_KEY)
                rc = ERROR_ALREADY_EXISTS;
            if (rc == ERROR_SUCCESS)
                groupLocal_[id] = opened;
            else if (opened != nullptr)
                RegCloseKey(opened);
            return answer(out, rc);
        }
        // Repeats a read the sender made earlier and compares the outcome with what it saw then. A
        // difference answers ERROR_TRANSACTIONAL_CONFLICT, which group does not tolerate, so
        // changes based on outdated reads are rolled back. The path starts from a root, hence the
        // limit on id.
        case mvwire::kCheck: {
            std::string path(r.text(kMaxPath));
            uint8_t kind = r.u8();
            std::string_view fields = r.text(kMaxPath);
            std::string_view expected = r.text(mvwire::kMaxFrame);
            if (!done(r) || !inFrame_ || id > mvwire::kRootCurrentUser)
                return false;
            std::string now;
            if (!observe(id == mvwire::kRootCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                         path, kind, fields, &now))
                return false;
            return answer(out, now == expected ? ERROR_SUCCESS : ERROR_TRANSACTIONAL_CONFLICT);
        }
        case mvwire::kOpenRead:
        case mvwire::kOpen: {
            std::string path(r.text(kMaxPath));
            uint8_t create = r.u8();
            uint32_t access = r.u32();
            if (!done(r))
                return false;
            HKEY opened = nullptr;
            DWORD disposition = 0;
            // The tests run in order: a bad parent and a full table are refused before the
            // registry is touched, so a create that could not be given a number leaves no key
            // behind.
            LONG rc = key == nullptr                         ? ERROR_INVALID_HANDLE
                      : keys_.size() >= mvwire::kMaxOpenKeys ? ERROR_TOO_MANY_OPEN_FILES
                      : create != 0 ? RegCreateKeyEx(key, path.c_str(), 0, nullptr, 0, access,
                                                     nullptr, &opened, &disposition)
                                    : RegOpenKeyEx(key, path.c_str(), 0, access, &opened);
            // RegOpenKeyEx reports no disposition, so a plain open fills in the one a create would
            // give for an existing key.
            if (rc == ERROR_SUCCESS && create == 0)
                disposition = REG_OPENED_EXISTING_KEY;
            out->u32(static_cast<uint32_t>(rc));
            if (rc == ERROR_SUCCESS) {
                // Numbers count upwards and a close does not hand its number back, so a request
                // that still names a closed key gets an error and not some newer key.
                uint32_t handle = next_++;
                keys_[handle] = opened;
                out->u32(handle).u32(disposition);
                if (op == mvwire::kOpenRead)
                    describe(key, path, opened, out);
            }
            return true;
        }
        case mvwire::kClose: {
            if (!done(r))
                return false;
            // Looks in keys_ alone: the roots and a frame's own keys answer ERROR_INVALID_HANDLE.
            // The latter are closed together when their frame ends.
            auto found = keys_.find(id);
            LONG rc = ERROR_INVALID_HANDLE;
            if (found != keys_.end()) {
                rc = RegCloseKey(found->second);
                keys_.erase(found);
            }
            out->u32(static_cast<uint32_t>(rc));
            return true;
        }
        case mvwire::kQuery: {
            std::string name(r.text(MV_REG_MAX_VALUE_NAME));
            if (!done(r))
                return false;
            std::string data;
            DWORD type = 0;
            LONG rc = key == nullptr ? ERROR_INVALID_HANDLE : query(key, name, &type, &data);
            out->u32(static_cast<uint32_t>(rc));
            // The type and data follow a success code only; after an error the code is the whole
            // answer.
            if (rc == ERROR_SUCCESS)
                out->u32(type).text(data);
            return true;
        }
        case mvwire::kSet: {
            std::string name(r.text(MV_REG_MAX_VALUE_NAME));
            uint32_t type = r.u32();
            // The data stays a view into the request and is stored with its exact length, so
            // embedded or missing NULs survive. The name is copied instead, because the registry
            // call wants it NUL-terminated.
            std::string_view data = r.text(mvwire::kMaxData);
            if (!done(r))
                return false;
            return answer(out, key == nullptr
                                   ? ERROR_INVALID_HANDLE
                                   : RegSetValueEx(key, name.c_str(), 0, type,
                                                   reinterpret_cast<const BYTE*>(data.data()),
                                                   static_cast<DWORD>(data.size())));
        }
        case mvwire::kDeleteValue: {
            std::string name(r.text(MV_REG_MAX_VALUE_NAME));
            if (!done(r))
                return false;
            return answer(out, key == nullptr ? ERROR_INVALID_HANDLE
                                              : RegDeleteValue(key, name.c_str()));
        }
        case mvwire::kDeleteKey:
        case mvwire::kDeleteTree: {
            std::string path(r.text(kMaxPath));
            if (!done(r))
                return false;
            // The path is relative to key. kDeleteTree takes the subkeys along, kDeleteKey is left
            // to RegDeleteKey's own rules.
            LONG rc = key == nullptr              ? ERROR_INVALID_HANDLE
                      : op == mvwire::kDeleteTree ? RegDeleteTree(key, path.c_str())
                                                  : RegDeleteKey(key, path.c_str());
            return answer(out, rc);
        }
        case mvwire::kEnumKeysWithSome: {
            uint32_t first = r.u32();
            uint32_t count = r.u32();
            // The count is checked before the loop, so a frame cannot make the list grow past
            // kMaxAsked entries.
            if (!r.ok() || count > mvwire::kMaxAsked)
                return false;
            std::vector<std::string> asked;
            for (uint32_t i = 0; i < count; ++i)
                asked.emplace_back(r.text(MV_REG_MAX_VALUE_NAME));
            if (!done(r))
                return false;
            if (key == nullptr)
                return answer(out, ERROR_INVALID_HANDLE);
            enumerateWithValues(key, first, &asked, out);
            return true;
        }
        case mvwire::kEnumKeys:
        case mvwire::kEnumValues:
        case mvwire::kEnumKeysWithValues: {
            uint32_t first = r.u32();
            if (!done(r))
                return false;
            if (key == nullptr)
                return answer(out, ERROR_INVALID_HANDLE);
            if (op == mvwire::kEnumKeysWithValues)
                enumerateWithValues(key, first, nullptr, out);
            else
                enumerate(key, first, op == mvwire::kEnumValues, out);
            return true;
        }
        case mvwire::kInfo: {
            if (!done(r))
                return false;
            // The order on the wire is the order of this array: subkey count, longest subkey name,
            // value count, longest value name, longest value data.
            DWORD c[5] = {};
            LONG rc = key == nullptr
                          ? ERROR_INVALID_HANDLE
                          : RegQueryInfoKey(key, nullptr, nullptr, nullptr, &c[0], &c[1], nullptr,
                                            &c[2], &c[3], &c[4], nullptr, nullptr);
            out->u32(static_cast<uint32_t>(rc));
            if (rc == ERROR_SUCCESS)
                for (DWORD v : c)
                    out->u32(v);
            return true;
        }
        case mvwire::kKeyName: {
            if (!done(r))
                return false;
            char name[MV_REG_MAX_KEY_NAME + 1];
            // Passed in as the buffer's size and used afterwards as the name's length.
            DWORD length = sizeof name;
            LONG rc = key == nullptr ? ERROR_INVALID_HANDLE : MvRegQueryKeyName(key, name, &length);
            out->u32(static_cast<uint32_t>(rc));
            if (rc == ERROR_SUCCESS)
                out->text(std::string_view(name, length));
            return true;
        }
        case mvwire::kBegin:
        case mvwire::kCommit:
        case mvwire::kRollback: {
            if (!done(r))
                return false;
            if (key == nullptr)
                return answer(out, ERROR_INVALID_HANDLE);
            return answer(out, transaction(key, op));
        }
        default:
            return false;
        }
    }

  private:
    // A request must be used up exactly: bytes left over make it malformed just as missing ones
    // do.
    static bool done(const Reader& r) { return r.ok() && r.atEnd(); }

    // What a read answers now, inside the group being applied, as the
    // sender noted what it answered then (mvwire::observed*); false for a
    // read that is no check's.
    static bool observe(HKEY base, const std::string& path, uint8_t kind, std::string_view fields,
                        std::string* now) {
        // Starts as base so that an empty path reads the root itself. The key != base tests below
        // then keep the predefined root from being closed.
        HKEY key = base;
        LONG rc =
            path.empty() ? ERROR_SUCCESS : RegOpenKeyEx(base, path.c_str(), 0, KEY_READ, &key);
        // The fields hold what the kind of read needs besides the path: a value name for kQuery,
        // an index for the two enumerations, nothing for the others.
        Reader f(fields);
        std::string name;
        uint32_t index = 0;
        if (kind == mvwire::kQuery)
            name = f.text(MV_REG_MAX_VALUE_NAME);
        else if (kind == mvwire::kEnumKeys || kind == mvwire::kEnumValues)
            index = f.u32();
        bool known = kind == mvwire::kOpen || kind == mvwire::kQuery || kind == mvwire::kEnumKeys ||
                     kind == mvwire::kEnumValues || kind == mvwire::kInfo;
        // Checked before any outcome is noted. This early return has to close the opened key
        // itself, since it bypasses the close at the end.
        if (!done(f) || !known) {
            if (rc == ERROR_SUCCESS && key != base)
                RegCloseKey(key);
            return false;
        }
        // For kOpen the open's own code is the observation. For the other kinds a failed open is
        // noted as such, with a missing key turned into ERROR_KEY_DELETED, because plain
        // ERROR_FILE_NOT_FOUND from a query means that only the value is missing.
        if (kind == mvwire::kOpen) {
            *now = mvwire::observedPresence(rc);
        } else if (rc != ERROR_SUCCESS) {
            *now = mvwire::observedPresence(rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc);
        } else if (kind == mvwire::kQuery) {
            std::string data;
            DWORD type = 0;
            LONG got = query(key, name, &type, &data);
            *now = mvwire::observedValue(got, "", type, data, false);
        } else if (kind == mvwire::kEnumKeys) {
            char entry[MV_REG_MAX_KEY_NAME + 1];
            DWORD length = sizeof entry;
            LONG got = RegEnumKeyEx(key, index, entry, &length, nullptr, nullptr, nullptr, nullptr);
            *now = mvwire::observedName(got,
                                        std::string_view(entry, got == ERROR_SUCCESS ? length : 0));
        } else if (kind == mvwire::kEnumValues) {
            char entry[MV_REG_MAX_VALUE_NAME + 1];
            std::string data;
            DWORD length = sizeof entry, type = 0, size = 0;
            // Called without a data buffer first, to learn the type and size; a value with no data
            // needs no second call.
            LONG got = RegEnumValue(key, index, entry, &length, nullptr, &type, nullptr, &size);
            if (got == ERROR_SUCCESS && size > 0) {
                data.resize(size);
                // The first call replaced length with the name's length, so the full buffer size
                // must be restored or the second call would see too small a buffer.
                length = sizeof entry;
                got = RegEnumValue(key, index, entry, &length, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data.data()), &size);
                data.resize(got == ERROR_SUCCESS ? size : 0);
            }
            *now = mvwire::observedValue(
                got, std::string_view(entry, got == ERROR_SUCCESS ? length : 0), type, data, true);
        } else {
            DWORD subkeys = 0, values = 0;
            LONG got = RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                       &values, nullptr, nullptr, nullptr, nullptr);
            *now = mvwire::observedCounts(got, subkeys, values);
        }
        if (key != base)
            RegCloseKey(key);
        return true;
    }

    // Begin, commit or rollback, keeping a handle of each open level so that
    // a stalled group can be rolled back whatever the client closed since.
    LONG transaction(HKEY key, uint8_t op) {
        if (op == mvwire::kBegin) {
            HKEY level = nullptr;
            // The extra handle is opened before the transaction begins. Were it the other way
            // round, a failed open would leave a transaction that giveUpGroup could not reach.
            LONG rc = RegOpenKeyEx(key, nullptr, 0, KEY_READ, &level);
            if (rc == ERROR_SUCCESS)
                rc = RegBeginTransaction(key);
            if (rc == ERROR_SUCCESS)
                groupKeys_.push_back(level);
            else if (level != nullptr)
                RegCloseKey(level);
            return rc;
        }
        LONG rc = op == mvwire::kCommit ? RegCommitTransaction(key) : RegRollbackTransaction(key);
        // ERROR_INVALID_FUNCTION leaves the list of levels as it is. Any other result, a failure
        // included, drops the innermost handle, so inGroup turns false once the last level is
        // gone.
        if (rc != ERROR_INVALID_FUNCTION && !groupKeys_.empty()) {
            RegCloseKey(groupKeys_.back());
            groupKeys_.pop_back();
        }
        return rc;
    }

    // A whole change group: its requests in order, answered by one code. A
    // failed write (a missing value's delete aside) rolls back every open
    // level; the closes after it still run.
    //
    // A kTryGroup's last request is a read, answered as if the changes
    // before it were made; then every level is rolled back. Either way no
    // transaction outlives the frame unless the frame itself leaves one open
    // (as a sender of the version before does).
    //
    // A group too big for one frame comes in parts (first field 1, "more
    // follows"), kept here unapplied until its last part (0) arrives.
    bool group(Reader& r, Writer* out, bool trying) {
        // Sits where other requests have their key number, but here 1 means more parts follow and
        // 0 means this is the last. A try must be in its final part and needs at least one
        // request, the read it ends with.
        uint32_t id = r.u32();
        uint32_t count = r.u32();
        if (!r.ok() || id > 1 || count > mvwire::kMaxGroupRequests ||
            (trying && (count == 0 || id != 0)))
            return false;
        // These are views into the frame's body, valid only while this call runs.
        std::vector<std::string_view> requests;
        for (uint32_t i = 0; i < count; ++i)
            requests.push_back(r.text(mvwire::kMaxFrame));
        if (!done(r))
            return false;
        if (id == 1) {
            for (std::string_view request : requests) {
                // Parts are copied, because the next frame overwrites the buffer that the views
                // point into.
                pendingBytes_ += request.size();
                parts_.emplace_back(request);
            }
            // Limits the sum over all parts, by bytes and by number of requests, so a sender that
            // never sends its last part cannot fill memory. Going over ends the session.
            if (pendingBytes_ > mvwire::kMaxGroupBytes ||
                parts_.size() > 16 * static_cast<size_t>(mvwire::kMaxGroupRequests))
                return false;
            return answer(out, ERROR_SUCCESS);
        }
        // The stored parts are moved out and the counters reset before anything is applied, so the
        // next group starts empty however this one ends. The strings in earlier must outlive the
        // loop, since all only points into them.
        std::vector<std::string> earlier = std::move(parts_);
        parts_.clear();
        pendingBytes_ = 0;
        std::vector<std::string_view> all;
        for (const std::string& request : earlier)
            all.push_back(request);
        all.insert(all.end(), requests.begin(), requests.end());
        count = static_cast<uint32_t>(all.size());
        LONG first = ERROR_SUCCESS;
        bool ok = true;
        // The depth before this frame. A try rolls back down to this depth and leaves levels
        // opened by earlier requests alone.
        size_t levels = groupKeys_.size();
        inFrame_ = true;
        for (uint32_t i = 0; i < count && ok; ++i) {
            std::string_view request = all[i];
            Reader peek(request);
            uint8_t op = peek.u8();
            bool read = op == mvwire::kQuery || op == mvwire::kEnumKeys ||
                        op == mvwire::kEnumValues || op == mvwire::kEnumKeysWithValues ||
                        op == mvwire::kInfo || op == mvwire::kKeyName;
            bool last = i + 1 == count;
            // Opens, seals and nested groups are not on this list, so handle can be called from
            // here without recursing further, and a frame adds nothing to keys_. Checks belong to
            // real groups only, and a read is accepted only as the last request of a try.
            bool allowed =
                op == mvwire::kBegin || op == mvwire::kCommit || op == mvwire::kRollback ||
                op == mvwire::kSet || op == mvwire::kDeleteValue || op == mvwire::kClose ||
                op == mvwire::kGroupKey || op == mvwire::kDeleteKey || op == mvwire::kDeleteTree ||
                (op == mvwire::kCheck && !trying) || (trying && last && read);
            if (!allowed || (trying && last && !read)) {
                ok = false;
                break;
            }
            // After a failure the remaining requests are skipped except closes. If a begin
            // succeeds, a set fails with code 5 and a commit follows, the set has already rolled
            // the group back, the commit is never run, and 5 is the answer.
            if (first != ERROR_SUCCESS && op != mvwire::kClose) {
                ok = peek.ok();
                continue;
            }
            Writer answerOf;
            if (!handle(request, &answerOf)) {
                ok = false;
                break;
            }
            // The read's answer is passed on unchanged, its own result code first. It is reached
            // only if the changes before it succeeded; otherwise the first failure is answered at
            // the end.
            if (trying && last) {
                out->raw(answerOf.body());
                break;
            }
            Reader code(answerOf.body());
            LONG rc = static_cast<LONG>(code.u32());
            // A delete that finds nothing has already reached its goal, so it does not undo the
            // group. Closes and rollbacks may fail with any code for the same purpose: neither
            // leaves a change half made.
            bool tolerated = rc == ERROR_SUCCESS ||
                             (rc == ERROR_FILE_NOT_FOUND &&
                              (op == mvwire::kDeleteValue || op == mvwire::kDeleteKey ||
                               op == mvwire::kDeleteTree)) ||
                             op == mvwire::kClose || op == mvwire::kRollback;
            if (!tolerated) {
                first = rc;
                giveUpGroup();
            }
        }
        // The loop leaves by break and not by return so that this cleanup runs on malformed frames
        // too. A leftover inFrame_ would admit kGroupKey and kCheck outside a group, and leftover
        // keys would block their numbers.
        inFrame_ = false;
        for (auto& [local, key] : groupLocal_)
            RegCloseKey(key);
        groupLocal_.clear();
        if (trying)
            while (groupKeys_.size() > levels) {
                RegRollbackTransaction(groupKeys_.back());
                RegCloseKey(groupKeys_.back());
                groupKeys_.pop_back();
            }
        // Reported only after the cleanup. Levels a malformed group left open are rolled back when
        // the session is destroyed.
        if (!ok)
            return false;
        if (trying && first == ERROR_SUCCESS)
            return true;
        return answer(out, first);
    }

    // An open's extras: the key's values, its subkeys' names and its
    // siblings' names, each whole within its bound or left out.
    static void describe(HKEY parent, const std::string& path, HKEY key, Writer* out) {
        // Collected apart from out, because the flag that says whether the list is whole must
        // precede it, and a partial list has to be dropped.
        Writer values;
        uint32_t count = 0;
        bool whole = snapshotOf(key, &values, &count);
        out->u8(whole ? 1 : 0);
        if (whole)
            out->u32(count).raw(values.body());
        names(key, out);
        // Siblings are listed from the key one step up: for A\B\C the cut falls before C and A\B
        // is opened. A path without a backslash has parent itself above it, and an empty path has
        // no siblings to list, so a 0 flag is written.
        size_t cut = path.rfind('\\');
        HKEY above = nullptr;
        if (!path.empty() &&
            RegOpenKeyEx(parent, cut == std::string::npos ? nullptr : path.substr(0, cut).c_str(),
                         0, KEY_READ, &above) == ERROR_SUCCESS) {
            names(above, out);
            RegCloseKey(above);
        } else {
            out->u8(0);
        }
    }

    // A key's subkey names when they fit the bounds: flag, count, names.
    static void names(HKEY key, Writer* out) {
        Writer list;
        uint32_t count = 0;
        for (DWORD i = 0;; ++i) {
            char name[MV_REG_MAX_KEY_NAME + 1];
            DWORD length = sizeof name;
            LONG rc = RegEnumKeyEx(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS)
                break;
            // Tested once another name has been found, so a key with exactly kNamesListed subkeys
            // is still listed whole and only one more turns the answer into a bare 0. A read error
            // has the same effect.
            if (rc != ERROR_SUCCESS || count == mvwire::kNamesListed ||
                list.body().size() + length + 4 > mvwire::kNamesBytes) {
                out->u8(0);
                return;
            }
            list.text(std::string_view(name, length));
            ++count;
        }
        out->u8(1).u32(count).raw(list.body());
    }

    // A key's values within kSnapshotBytes; false when they do not fit.
    static bool snapshotOf(HKEY sub, Writer* values, uint32_t* valueCount) {
        // Shared by all values of the key and only ever enlarged, so most values need one call.
        // Its length may exceed the current value's, which is why size and not data.size() bounds
        // what is written.
        std::string data;
        for (DWORD v = 0;; ++v) {
            char valueName[MV_REG_MAX_VALUE_NAME + 1];
            DWORD nameLength = sizeof valueName;
            DWORD type = 0;
            DWORD size = static_cast<DWORD>(data.size());
            LONG vrc = RegEnumValue(sub, v, valueName, &nameLength, nullptr, &type,
                                    reinterpret_cast<BYTE*>(data.data()), &size);
            // A value larger than the whole bound is not fetched: the code stays ERROR_MORE_DATA
            // and the test below returns false. On false, values may already hold some entries,
            // which the callers discard.
            if (vrc == ERROR_MORE_DATA && size <= mvwire::kSnapshotBytes) {
                data.resize(size);
                nameLength = sizeof valueName;
                vrc = RegEnumValue(sub, v, valueName, &nameLength, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data.data()), &size);
            }
            if (vrc == ERROR_NO_MORE_ITEMS)
                return true;
            if (vrc != ERROR_SUCCESS ||
                values->body().size() + nameLength + size + 12 > mvwire::kSnapshotBytes)
                return false;
            values->text(std::string_view(valueName, nameLength))
                .u32(type)
                .text(std::string_view(data.data(), size));
            ++*valueCount;
        }
    }

    // Returns true whatever the code, since a failed operation is still a well-formed exchange;
    // this lets the cases end with a single return.
    static bool answer(Writer* out, LONG rc) {
        out->u32(static_cast<uint32_t>(rc));
        return true;
    }

    // The number alone decides where to look: the two roots, then the range from kGroupKeyBase for
    // keys of the running frame, then the session's own handles. The result is borrowed and must
    // not be closed by the caller.
    HKEY lookup(uint32_t id) {
        if (id == mvwire::kRootLocalMachine)
            return HKEY_LOCAL_MACHINE;
        if (id == mvwire::kRootCurrentUser)
            return HKEY_CURRENT_USER;
        if (id >= mvwire::kGroupKeyBase) {
            auto local = groupLocal_.find(id);
            return local != groupLocal_.end() ? local->second : nullptr;
        }
        auto found = keys_.find(id);
        return found != keys_.end() ? found->second : nullptr;
    }

    static LONG query(HKEY key, const std::string& name, DWORD* type, std::string* data) {
        // Loops instead of retrying once, because another writer may enlarge the value between two
        // calls. With an empty buffer and a 10-byte value, the first call reports 10, the buffer
        // grows, and the second call fills it. Past kMaxData it gives up with ERROR_NOT_SUPPORTED.
        for (;;) {
            DWORD size = static_cast<DWORD>(data->size());
            LONG rc = RegQueryValueEx(key, name.c_str(), nullptr, type,
                                      reinterpret_cast<BYTE*>(data->data()), &size);
            if (rc == ERROR_MORE_DATA && size <= mvwire::kMaxData) {
                data->resize(size);
                continue;
            }
            if (rc == ERROR_SUCCESS)
                data->resize(size);
            return rc == ERROR_MORE_DATA ? ERROR_NOT_SUPPORTED : rc;
        }
    }

    // A batch of entries from `first`: as many as fit the batch's bounds, at
    // least one, or the error of the first.
    static void enumerate(HKEY key, uint32_t first, bool values, Writer* out) {
        Writer entries;
        uint32_t count = 0;
        LONG rc = ERROR_SUCCESS;
        std::string data;
        for (DWORD i = first; count < mvwire::kBatchEntries; ++i) {
            char name[MV_REG_MAX_VALUE_NAME + 1];
            DWORD length = sizeof name;
            DWORD type = 0;
            if (!values) {
                rc = RegEnumKeyEx(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            } else {
                DWORD size = static_cast<DWORD>(data.size());
                rc = RegEnumValue(key, i, name, &length, nullptr, &type,
                                  reinterpret_cast<BYTE*>(data.data()), &size);
                if (rc == ERROR_MORE_DATA && size <= mvwire::kMaxData) {
                    data.resize(size);
                    length = sizeof name;
                    rc = RegEnumValue(key, i, name, &length, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data.data()), &size);
                }
                // On success the buffer is cut to the value, since the whole string is written
                // below; on an error it is left alone.
                data.resize(rc == ERROR_SUCCESS ? size : data.size());
            }
            if (rc != ERROR_SUCCESS)
                break;
            size_t entry = length + (values ? data.size() + 8 : 4);
            // The first entry skips this test, so a value larger than kBatchBytes still travels,
            // alone in its batch. Without that exception a listing could never get past it.
            if (count > 0 && entries.body().size() + entry > mvwire::kBatchBytes)
                break;
            entries.text(std::string_view(name, length));
            if (values)
                entries.u32(type).text(data);
            ++count;
            if (values && entries.body().size() > mvwire::kBatchBytes)
                break;
        }
        // An error is reported only when it hits the first entry. If first is 40 and reading fails
        // after 25 entries, those 25 are answered with success, and a request starting at 65 then
        // gets the error, which is ERROR_NO_MORE_ITEMS at the end of the list.
        if (count == 0) {
            out->u32(static_cast<uint32_t>(rc));
            return;
        }
        out->u32(ERROR_SUCCESS).u32(count);
        out->raw(entries.body());
    }

    // A batch of subkeys from `first`, each with its values when they are
    // small (or only the `asked` ones it has), so that a listing reads them
    // without a request per subkey.
    static void enumerateWithValues(HKEY key, uint32_t first, const std::vector<std::string>* asked,
                                    Writer* out) {
        Writer entries;
        uint32_t count = 0;
        LONG rc = ERROR_SUCCESS;
        for (DWORD i = first; count < mvwire::kBatchEntries; ++i) {
            char name[MV_REG_MAX_KEY_NAME + 1];
            DWORD length = sizeof name;
            rc = RegEnumKeyEx(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS)
                break;
            Writer values;
            uint32_t valueCount = 0;
            // Stays false when the subkey cannot be opened or its values do not fit. The subkey is
            // still listed, with a 0 flag and no values, so the indexes of a listing stay in step.
            bool whole = false;
            HKEY sub = nullptr;
            if (RegOpenKeyEx(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
                whole = asked == nullptr ? snapshotOf(sub, &values, &valueCount)
                                         : someOf(sub, *asked, &values, &valueCount);
                RegCloseKey(sub);
            }
            size_t entry = length + 9 + (whole ? values.body().size() : 0);
            // A subkey that would overflow the batch is dropped after its values were read, and is
            // read again as the first of a later batch.
            if (count > 0 && entries.body().size() + entry > mvwire::kBatchBytes)
                break;
            entries.text(std::string_view(name, length)).u8(whole ? 1 : 0);
            if (whole)
                entries.u32(valueCount).raw(values.body());
            ++count;
        }
        if (count == 0) {
            out->u32(static_cast<uint32_t>(rc));
            return;
        }
        out->u32(ERROR_SUCCESS).u32(count);
        out->raw(entries.body());
    }

    // The asked values a key has, within kSnapshotBytes; false when they do
    // not fit or one cannot be read.
    static bool someOf(HKEY sub, const std::vector<std::string>& asked, Writer* values,
                       uint32_t* valueCount) {
        for (const std::string& name : asked) {
            std::string data;
            DWORD type = 0;
            LONG rc = query(sub, name, &type, &data);
            // A value the key lacks is left out, not an error, so the count may be smaller than
            // the number asked for. Each entry carries its name, which tells the receiver which
            // ones are there.
            if (rc == ERROR_FILE_NOT_FOUND)
                continue;
            if (rc != ERROR_SUCCESS ||
                values->body().size() + name.size() + data.size() + 12 > mvwire::kSnapshotBytes)
                return false;
            values->text(name).u32(type).text(data);
            ++*valueCount;
        }
        return true;
    }

    static bool seal(bool sealing, Reader& r, Writer* out) {
        std::string in(r.text(kMaxSecret));
        if (!done(r))
            return false;
        // Unsealing relies on the plain text being no longer than the sealed text, plus one byte
        // for the NUL.
        std::string result(sealing ? BK_SCRAMBLED_PASSWORD_SIZE(in.size()) : in.size() + 1, '\0');
        BOOL ok =
            sealing
                ? ScramblePassword(in.c_str(), result.data(), static_cast<DWORD>(result.size()))
                : UnscramblePassword(in.c_str(), result.data(), static_cast<DWORD>(result.size()));
        if (!ok) {
            // Fetched at once, before another call can replace it. A failure that set no error is
            // answered as ERROR_INVALID_DATA, because a zero code would read as success with its
            // text missing.
            DWORD error = GetLastError();
            return answer(out,
                          error != ERROR_SUCCESS ? static_cast<LONG>(error) : ERROR_INVALID_DATA);
        }
        // Cuts the buffer at the first NUL, so that neither the terminator nor the unused rest is
        // sent.
        result.resize(std::char_traits<char>::length(result.c_str()));
        out->u32(ERROR_SUCCESS).text(result);
        return true;
    }

    // What only this machine knows: its root, mail name, host name and name servers.
    static bool machineFacts(Reader& r, Writer* out) {
        // The field in the key number's place carries nothing here; it is read only so that the
        // request ends where done expects.
        r.u32();
        if (!done(r))
            return false;
        std::string mailName;
        if (FILE* file = std::fopen("/etc/mailname", "re")) {
            char line[kMaxMailNameLine] = "";
            // Takes the first line without its CR or LF. A missing or empty file leaves the name
            // empty, and like the two lookups below it does not fail the request: the sender sees
            // an empty text for whatever could not be found.
            if (std::fgets(line, sizeof line, file) != nullptr)
                mailName.assign(line, std::strcspn(line, "\r\n"));
            std::fclose(file);
        }
        char host[MV_DOMAIN_NAME_SIZE] = "";
        DWORD length = sizeof host;
        if (!GetTcpipDomainName(HKEY_LOCAL_MACHINE, host, &length))
            host[0] = '\0';
        char servers[4096] = "";
        // The previous call used length for its own result, so it is set again for the new buffer.
        length = sizeof servers;
        if (!GetDnsServerList(HKEY_LOCAL_MACHINE, servers, &length))
            servers[0] = '\0';
        out->u32(ERROR_SUCCESS).text(MvGetRoot()).text(mailName).text(host).text(servers);
        return true;
    }

    // Another machine's destroy of a mailbox here: the folder is this
    // machine's, found by its own configuration from the names alone.
    static bool destroyMailboxAside(Reader& r, Writer* out) {
        r.u32();
        uint8_t check = r.u8();
        std::string domain(r.text(MV_DOMAIN_NAME_SIZE));
        std::string name(r.text(MV_MAILBOX_NAME_SIZE));
        uint32_t reason = r.u32();
        // The flag must be exactly 0 or 1; other values are refused as malformed before anything
        // is destroyed.
        if (!done(r) || check > 1)
            return false;
        if (DestroyMailboxForOtherMachine(domain.c_str(), name.c_str(), reason,
                                          check != 0 ? TRUE : FALSE))
            return answer(out, ERROR_SUCCESS);
        // As with sealing, a failure without an error code gets a substitute, so that it cannot be
        // taken for success.
        DWORD error = GetLastError();
        return answer(out, error != ERROR_SUCCESS ? static_cast<LONG>(error) : ERROR_GEN_FAILURE);
    }

    // Owns its handles: each is closed by kClose or, failing that, by the destructor.
    std::unordered_map<uint32_t, HKEY> keys_;
    std::vector<HKEY> groupKeys_; // one per open level of a change group
    // The keys a group frame names by number, while it runs.
    std::unordered_map<uint32_t, HKEY> groupLocal_;
    // True only while group runs its requests.
    bool inFrame_ = false;
    // The parts of a group so far, not applied.
    std::vector<std::string> parts_;
    // The total size of the requests in parts_; the two are filled and emptied together.
    size_t pendingBytes_ = 0;
    // Starts just past the roots, whose numbers lookup answers first.
    uint32_t next_ = mvwire::kRootCurrentUser + 1;
};

// Seconds from the environment within (0, 3600], else the default.
int secondsFrom(const char* name, int fallback) {
    // The result is in milliseconds: "30" gives 30000. An unset variable, "0", text without a
    // leading number, or "4000" gives the fallback, so 5 becomes 5000.
    const char* env = std::getenv(name);
    long seconds = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return (seconds > 0 && seconds <= 3600 ? static_cast<int>(seconds) : fallback) * 1000;
}

int64_t nowMs() {
    // The monotonic clock keeps a deadline true when the system time is changed. The nanoseconds
    // are cut to whole milliseconds, so 3 s and 250000000 ns give 3250.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

// A group arrives whole in one frame and is applied and ended before the
// answer is written. A sender of an earlier version may leave one open across
// requests: it then has MERVANE_REMOTE_GROUP_SECONDS (default 5) in all, from
// its begin to its end, answers included, before it is rolled back and the
// session ended, so the hive's other writers wait no longer than that. A
// session outside a group ends after MERVANE_REMOTE_IDLE_SECONDS (default
// 300) without a request, and an answer not taken within 30 seconds ends it.
int ServeRegistry(int in, int out) {
    Session session;
    const int groupWait = secondsFrom("MERVANE_REMOTE_GROUP_SECONDS", 5);
    const int idleWait = secondsFrom("MERVANE_REMOTE_IDLE_SECONDS", 300);
    constexpr int kAnswerWait = 30000;
    // The greeting goes out before any request is read.
    if (!mvwire::writeFrame(out, mvwire::kWireGreeting, kAnswerWait))
        return 1;
    // Milliseconds on the nowMs clock at which an open group expires, or -1 when no group is being
    // timed.
    int64_t groupEnds = -1;
    std::string request;
    for (;;) {
        if (!session.inGroup())
            groupEnds = -1;
        // Inside a group only the time left is waited: with a deadline of 15000 and the clock at
        // 12000, that is 3000. A deadline already past gives 0 and not a negative wait.
        int wait =
            groupEnds < 0 ? idleWait : static_cast<int>(std::max<int64_t>(0, groupEnds - nowMs()));
        int got = mvwire::readFrame(in, &request, mvwire::kMaxFrame, wait);
        if (got == mvwire::kTimedOut && groupEnds >= 0) {
            session.giveUpGroup();
            std::fprintf(stderr, "mvreg: a change group outlived its time and was rolled back\n");
            return 1;
        }
        // Running idle or a zero result from readFrame is a normal end, hence 0. A group still
        // open at a zero result is rolled back by the session's destructor.
        if (got == mvwire::kTimedOut || got == 0)
            return 0;
        Writer answer;
        if (got < 0 || !session.handle(request, &answer)) {
            std::fprintf(stderr, "mvreg: a malformed request ended the session\n");
            return 1;
        }
        // The deadline is set once, when a request first leaves a group open. Later requests and
        // nested begins do not extend it, so a busy sender cannot hold the hive longer than one
        // allowance.
        if (session.inGroup() && groupEnds < 0)
            groupEnds = nowMs() + groupWait;
        // The time to take an answer counts against the group too. At least 1 ms is given, so the
        // answer is still tried when the deadline has just passed.
        int answerWait = groupEnds < 0
                             ? kAnswerWait
                             : static_cast<int>(std::max<int64_t>(1, groupEnds - nowMs()));
        if (!mvwire::writeFrame(out, answer.body(), answerWait)) {
            if (session.inGroup()) {
                session.giveUpGroup();
                std::fprintf(
                    stderr,
                    "mvreg: a change group's answer was not taken and it was rolled back\n");
            }
            return 1;
        }
    }
}
