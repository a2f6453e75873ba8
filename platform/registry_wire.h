/*
 * registry_wire.h - the frames the registry speaks to another machine's hive
 * (private to platform/ and `mvreg --serve`).
 *
 * A frame is a 32-bit little-endian length and that many bytes. The server
 * speaks first: one frame holding kWireGreeting. Then every request frame (an
 * op byte and its fields) gets one answer frame (a 32-bit Win32 code and the
 * fields of a success). Numbers are 32-bit little-endian; a text or data is a
 * number (its length) and its bytes. Key handles are the server's numbers:
 * 0 is HKEY_LOCAL_MACHINE, 1 HKEY_CURRENT_USER, opened keys count up from 2.
 * Frames are bounded (a value's data 16 MiB, a key name 255, a value name
 * MV_REG_MAX_VALUE_NAME); a frame out of bounds or not readable ends the
 * session.
 *
 * A change group travels whole: kGroup carries the group's requests (its
 * keys named by path through kGroupKey, begin, sets, value and key deletes,
 * commit) in one frame, applied in one local transaction before the answer,
 * so the serving side never holds its hive's write lock across a round trip.
 * Every read the sender answered its caller inside the group travels with it
 * as a kCheck, tried again inside that transaction: should one answer
 * otherwise, nothing is applied and the answer is
 * ERROR_TRANSACTIONAL_CONFLICT.
 * A read inside a group that the group changes is a kTryGroup: the group so
 * far and the read, rolled back at once. A sender of version 2 sends a
 * group's first part early when a read needs it, and one of version 1 sends
 * begin alone: such a group has a bound in all (not per request) on the
 * serving side, then it is rolled back and the session ended. Every answer
 * the serving side writes has a bound too, and an idle session ends.
 */
#ifndef MERVANE_PLATFORM_REGISTRY_WIRE_H
#define MERVANE_PLATFORM_REGISTRY_WIRE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace mvwire {

constexpr const char* kWireGreeting = "MVREG 4";
// The versions before: no kCheck (3), no kGroupKey, kTryGroup or kOpenRead
// (2), and no kGroup or kEnumKeysWithValues either (1). A group sent to a far
// end of version 3 would be applied there without its reads checked: a
// sender speaks version 2 to it (the group open there from its first read).
constexpr const char* kWireGreetingV3 = "MVREG 3";
constexpr const char* kWireGreetingV2 = "MVREG 2";
constexpr const char* kWireGreetingV1 = "MVREG 1";
constexpr uint32_t kMaxData = 16u << 20;
// The largest frame either side accepts: a value's data with its name and
// the fields around it, or a batch of names.
constexpr uint32_t kMaxFrame = kMaxData + (64u << 10);
// A batch of enumerated entries stops after this many bytes (at least one entry).
constexpr uint32_t kBatchBytes = 1u << 20;
constexpr uint32_t kBatchEntries = 1000;
// A subkey whose values take more than this is sent without them.
constexpr uint32_t kSnapshotBytes = 16u << 10;
// The requests one kGroup frame carries at most, and the bytes of a group
// sent in parts (version 3) in all.
constexpr uint32_t kMaxGroupRequests = 100000;
constexpr size_t kMaxGroupBytes = size_t{512} << 20;
// What an open's answer carries besides the key: its subkeys' names and its
// siblings' (each list whole or not at all) within this many names and bytes.
constexpr uint32_t kNamesListed = 256;
constexpr uint32_t kNamesBytes = 8u << 10;
// The value names a kEnumKeysWithSome asks for at most.
constexpr uint32_t kMaxAsked = 32;
// The entries an enumeration of one key may reach: a far end offering more is
// broken (or hostile) and the link is dropped.
constexpr uint32_t kMaxEnumIndex = 1u << 20;
// Keys a group names (kGroupKey) are numbered from here, within the group.
constexpr uint32_t kGroupKeyBase = 0x80000000u;
// The server's limit on keys a session holds open at once.
constexpr uint32_t kMaxOpenKeys = 65536;
constexpr uint32_t kRootLocalMachine = 0;
constexpr uint32_t kRootCurrentUser = 1;

enum Op : uint8_t {
    kOpen = 1,    // parent, path, create (0/1), access -> handle, disposition
    kClose,       // handle
    kQuery,       // handle, name -> type, data
    kSet,         // handle, name, type, data
    kDeleteValue, // handle, name
    kDeleteKey,   // handle, path
    kDeleteTree,  // handle, path
    kEnumKeys,    // handle, first index -> count, names
    kEnumValues,  // handle, first index -> count, (name, type, data)...
    kInfo,        // handle -> subkeys, longest subkey, values, longest value name, longest data
    kKeyName,     // handle -> name
    kBegin,       // handle
    kCommit,      // handle
    kRollback,    // handle
    kSeal,        // secret -> sealed text (the server's key)
    kUnseal,      // sealed text -> secret
    // 0, count, requests (each a text) -> the first failure's code, else 0;
    // a failed set or value delete (other than a missing value) rolls the
    // group back whole. Version 3: 1 in place of 0 is a part of a group kept
    // unapplied until the part that ends it (0) -> 0.
    kGroup,
    // handle, first index -> count, (name, has values (0/1), [count, (name,
    // type, data)...])...: subkeys with their values.
    kEnumKeysWithValues,
    // Inside a kGroup or kTryGroup only: number (>= kGroupKeyBase), root,
    // path from the root, mode -> code. Opens the key for the group's later
    // requests to name by that number: mode 0 an existing key (missing:
    // ERROR_KEY_DELETED), 1 made when missing, 2 made and missing before
    // (else ERROR_ALREADY_EXISTS: what the sender read no longer holds).
    kGroupKey = 20,
    // 0, count, requests: a change group so far and one read last (a query,
    // enumeration, info or key name), applied in one local transaction that
    // is then rolled back -> the read's answer, or the first failed change's
    // code.
    kTryGroup = 21,
    // As kOpen -> handle, disposition, then three parts, each a flag (1 whole,
    // 0 left out) and its entries: the key's values (count, (name, type,
    // data)...), its subkeys' names and its siblings' names (count, names).
    kOpenRead = 22,
    // handle, first index, count (at most kMaxAsked), value names -> as
    // kEnumKeysWithValues, each subkey with those of the named values it has.
    kEnumKeysWithSome = 23,
    // Inside a kGroup only: root, path from the root, the read (kOpen for the
    // key's presence, kQuery, kEnumKeys, kEnumValues or kInfo), its fields (a
    // value name or an index; a text), what it answered (a text, as
    // observed() writes it) -> 0, or ERROR_TRANSACTIONAL_CONFLICT when the
    // read answers otherwise now.
    kCheck = 24,
    kOpLast = kCheck,
    // Requests from 40 on are about the serving machine itself and name no
    // key, path or file of the caller's; a server that predates one ends the
    // session on it (the caller then fails the operation, nothing changed).
    // 0 -> the serving machine's root folder, the first line of its mail-name
    // file ("" for none), its fully qualified host name and its name servers
    // (joined by ",").
    kMachineFacts = 40,
    // 0, check (0/1), domain (stored name), mailbox name, reason -> code: a
    // destroyed mailbox's folder set aside there and its key removed, by the
    // serving machine's own configuration and folders; with check, only
    // whether that would be tried (the mailbox is there).
    kDestroyMailboxAside = 41
};

// Builds a frame's body.
class Writer {
  public:
    Writer& u8(uint8_t v) {
        out_.push_back(static_cast<char>(v));
        return *this;
    }
    Writer& u32(uint32_t v) {
        char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
        out_.append(b, 4);
        return *this;
    }
    Writer& text(std::string_view v) {
        u32(static_cast<uint32_t>(v.size()));
        out_.append(v.data(), v.size());
        return *this;
    }
    Writer& raw(std::string_view v) {
        out_.append(v.data(), v.size());
        return *this;
    }
    const std::string& body() const { return out_; }

  private:
    std::string out_;
};

// Reads a frame's body; any read past its end (or of a text longer than
// `limit`) makes ok() false and answers zero or empty.
class Reader {
  public:
    explicit Reader(std::string_view body) : in_(body) {}
    uint8_t u8() {
        if (in_.size() < 1)
            return bad(), 0;
        uint8_t v = static_cast<uint8_t>(in_[0]);
        in_.remove_prefix(1);
        return v;
    }
    uint32_t u32() {
        if (in_.size() < 4)
            return bad(), 0;
        const auto* b = reinterpret_cast<const unsigned char*>(in_.data());
        uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        in_.remove_prefix(4);
        return v;
    }
    std::string_view text(uint32_t limit) {
        uint32_t n = u32();
        if (!ok_ || n > limit || n > in_.size())
            return bad(), std::string_view();
        std::string_view v = in_.substr(0, n);
        in_.remove_prefix(n);
        return v;
    }
    bool ok() const { return ok_; }
    bool atEnd() const { return in_.empty(); }

  private:
    void bad() {
        ok_ = false;
        in_ = {};
    }
    std::string_view in_;
    bool ok_ = true;
};

// What a read answered, as a kCheck compares it: the code, then (on
// success) what the caller was given. Data go as their size and a 64-bit
// FNV-1a digest, so a check of a large value stays small.
inline uint64_t digest(std::string_view data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : data)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h;
}
// A key's presence: 0 there, ERROR_FILE_NOT_FOUND not.
inline std::string observedPresence(LONG rc) {
    return Writer().u32(static_cast<uint32_t>(rc)).body();
}
inline std::string observedValue(LONG rc, std::string_view name, DWORD type, std::string_view data,
                                 bool named) {
    Writer w;
    w.u32(static_cast<uint32_t>(rc));
    if (rc == ERROR_SUCCESS) {
        if (named)
            w.text(name);
        uint64_t d = digest(data);
        w.u32(type)
            .u32(static_cast<uint32_t>(data.size()))
            .u32(static_cast<uint32_t>(d))
            .u32(static_cast<uint32_t>(d >> 32));
    }
    return w.body();
}
inline std::string observedName(LONG rc, std::string_view name) {
    Writer w;
    w.u32(static_cast<uint32_t>(rc));
    if (rc == ERROR_SUCCESS)
        w.text(name);
    return w.body();
}
// A key's counts: subkeys and values (the longest lengths are not kept).
inline std::string observedCounts(LONG rc, DWORD subkeys, DWORD values) {
    Writer w;
    w.u32(static_cast<uint32_t>(rc));
    if (rc == ERROR_SUCCESS)
        w.u32(subkeys).u32(values);
    return w.body();
}

// Writes a frame; false when the peer is gone or (timeoutMs >= 0) the frame
// is not taken whole within timeoutMs: no write waits past it, on a socket or
// a pipe, blocking or not. Never raises SIGPIPE on a socket; a pipe's writer
// must ignore SIGPIPE itself.
bool writeFrame(int fd, const std::string& body, int timeoutMs = -1);
// Reads a frame of at most `limit` bytes, checked before anything is
// allocated: 1 read, 0 the peer closed before a frame began, -1 a failure, a
// truncated frame or one over the limit, kTimedOut when (timeoutMs >= 0) the
// whole frame has not come within timeoutMs.
constexpr int kTimedOut = -2;
int readFrame(int fd, std::string* body, uint32_t limit, int timeoutMs = -1);

} // namespace mvwire

#endif
