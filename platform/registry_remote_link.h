/*
 * registry_remote_link.h - what the parts of the remote registry share
 * (private to platform/registry_remote*.cpp): a link's state, and the calls
 * each part makes of the others. Every call here is made with the link's
 * turn held (Turn), one request at a time on a link.
 *
 * The parts: registry_remote.cpp the link (the ssh child, its frames, its
 * loss and new start, requests about the far machine), registry_remote_copy.cpp
 * the local copy (what the far end told lately, listings' batches, the reads
 * answered from them or asked), registry_remote_group.cpp the change group
 * (held here, sent whole with the checks of its reads, its retry's code).
 */
#ifndef MERVANE_PLATFORM_REGISTRY_REMOTE_LINK_H
#define MERVANE_PLATFORM_REGISTRY_REMOTE_LINK_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/registry_remote.h"
#include "platform/registry_store.h"
#include "platform/registry_wire.h"

namespace mvremote {

// One key's values as a listing fetched them.
struct Snapshot {
    std::vector<std::string> names;
    std::vector<DWORD> types;
    std::vector<std::string> data;
};

// A cached batch of enumerated entries of one key.
struct Batch {
    uint32_t handle = 0;
    DWORD first = 0;
    uint64_t generation = 0;
    int64_t takenMs = 0;
    bool values = false;
    std::vector<std::string> names;
    std::vector<DWORD> types;
    std::vector<std::string> data;
    // Subkeys fetched with their values: folded name -> entry, and the values.
    std::unordered_map<std::string, size_t> byName;
    std::vector<Snapshot> snapshots;
    // Version 3: every name's place in the batch (folded name -> entry).
    std::unordered_map<std::string, size_t> places;
};

// A key opened through the link, known by its path from a root so that it
// can be opened again on a new session. `real` is the other side's handle in
// session `session` (0: not open there yet, as for a subkey opened from a
// listing's snapshot, which needs no request until a call needs the key).
struct Ref {
    uint32_t root = 0;
    std::string path;
    REGSAM access = 0;
    uint32_t real = 0;
    uint64_t session = 0;
    bool snapshot = false;
    bool created = false; // made by the change group held here: not there yet
    uint64_t generation = 0;
    int64_t takenMs = 0;
    Snapshot values;
};

// What the far end told of a key lately (version 3): its values and its
// subkeys' names, each when it came whole.
struct Known {
    uint64_t generation = 0;
    int64_t takenMs = 0;
    bool hasValues = false;
    Snapshot values;
    // Values fetched for a listing hold only the names asked then: another
    // name is not known from them.
    bool partial = false;
    std::unordered_set<std::string> asked; // folded
    bool hasChildren = false;
    std::unordered_set<std::string> children; // folded
    std::vector<std::string> childNames;      // as stored, in the hive's order
};

// A change of a group held here (version 3), naming its key by path so that
// it travels whole whatever the session: kGroupKey (mode 2: made by the
// group), a value write, a key delete, begin, commit or rollback.
struct Held {
    uint32_t root = 0;
    std::string path;
    uint8_t op = 0;
    std::string fields;
};

struct Link {
    std::string machine; // folded, the map's key
    std::string host;    // as the caller spelled it
    int fd = -1;
    pid_t child = -1;
    int version = 2;
    int users = 0;           // under the links' lock
    bool lost = false;       // under `turn`
    int64_t lostMs = 0;      // when it was lost
    uint64_t session = 1;    // counts the ssh children started
    std::mutex turn;         // one request at a time
    uint64_t generation = 0; // bumped by every write
    std::vector<Batch> batches;
    std::unordered_map<uint32_t, Ref> refs; // by the handle given out
    uint32_t nextRef = mvwire::kRootCurrentUser;
    // The change group: its open levels here, whether its requests are still
    // held back to travel whole, and the failure that ended it early.
    int depth = 0;
    bool holding = false;
    LONG broken = ERROR_SUCCESS;
    std::vector<std::string> held;
    // Version 3: the whole group is held here, keys by path; the far end
    // never holds it open.
    std::vector<Held> held3;
    std::unordered_set<std::string> created; // keys the group makes, by pathKey
    bool structural = false;                 // the group deletes keys
    // The reads answered inside the group from the far hive as it was
    // (kCheck, tried first where the group is applied), and every check's
    // read, to note each once.
    std::vector<Held> checks;
    std::unordered_set<std::string> checked;
    // Versions before: the group is open over there, and lost with the link.
    bool farGroup = false;
    int owed = 0;                                   // answers to closes sent and not read yet
    std::unordered_map<std::string, Known> known;   // by pathKey
    std::unordered_map<uint32_t, int64_t> listings; // handle -> when its index 0 was asked
    // The value names read of keys a listing named: what a listing's next
    // batch brings of each key (folded, at most kMaxAsked).
    std::vector<std::string> wanted;
};

// Where a read inside a group was answered: the group's own changes, the far
// hive as it was, or the far hive with the group applied (kTryGroup).
constexpr int kFromGroup = 0;
constexpr int kFromFar = 1;
constexpr int kTried = 2;

// The link (registry_remote.cpp).
int64_t nowMs();
int64_t snapshotMs();
void lose(Link* link);
LONG exchangeBody(Link* link, const std::string& request, std::string* answer);
LONG exchange(Link* link, const mvwire::Writer& request, std::string* answer);
LONG revive(Link* link);
mvwire::Writer op(mvwire::Op which, uint32_t handle);

// The local copy and the reads (registry_remote_copy.cpp).
std::string pathKey(uint32_t root, std::string_view path);
std::string parentOf(const std::string& path);
std::string leafOf(const std::string& path);
Known* knownOf(Link* link, uint32_t root, const std::string& path);
Known& learn(Link* link, uint32_t root, const std::string& path);
int existsHere(Link* link, uint32_t root, const std::string& path);
bool readSnapshot(mvwire::Reader& r, Snapshot* s);
bool readNames(mvwire::Reader& r, std::unordered_set<std::string>* names,
               std::vector<std::string>* ordered);
void learnExtras(Link* link, uint32_t root, const std::string& full, mvwire::Reader& r);
LONG openRead(Link* link, uint32_t root, const std::string& full, bool create, REGSAM access,
              uint32_t* real, DWORD* disposition);
void pathOf(Link* link, uint32_t handle, uint32_t* root, std::string* path);
LONG realHandle(Link* link, uint32_t handle, uint32_t* out);
const Snapshot* freshSnapshot(Link* link, uint32_t handle);
void locate(Link* link, uint32_t parent, std::string_view path, uint32_t* root, std::string* full);
uint32_t newRef(Link* link, uint32_t root, std::string path, REGSAM access);
const Batch* listedIn(Link* link, uint32_t root, const std::string& path, size_t* entry);
LONG batchFor(Link* link, uint32_t handle, DWORD index, bool values, const Batch** out);
bool fillFromListing(Link* link, uint32_t root, const std::string& path,
                     std::string_view valueName = {}, bool all = false);
LONG openKnown(Link* link, uint32_t parent, std::string_view path, bool create, REGSAM access,
               uint32_t* handle, DWORD* disposition);
bool fromSnapshot(const Snapshot& s, std::string_view name, DWORD* type, std::string* data);
LONG queryKnown(Link* link, uint32_t handle, std::string_view name, DWORD* type, std::string* data,
                int* source);
void noteOn(Link* link, uint32_t handle, mvwire::Op kind, const std::string& fields, LONG rc,
            const std::string& observed, bool tried);
LONG enumKeyHeld(Link* link, uint32_t handle, DWORD index, std::string* name, bool* asked);
LONG enumValueHeld(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
                   std::string* data, bool* asked);
LONG infoHeld(Link* link, uint32_t handle, DWORD counts[5], bool* asked);

// The change group (registry_remote_group.cpp).
LONG sendHeld(Link* link);
void settle(Link* link);
bool refused(Link* link, LONG* rc);
bool grouping(Link* link);
LONG sendGroup(Link* link, const Held* read, std::string* answer);
bool aboveMade(Link* link, const std::string& key);
bool touched(Link* link, uint32_t root, const std::string& path, bool created);
LONG tryRead(Link* link, uint32_t handle, mvwire::Op which, const std::string& fields,
             std::string* answer);
void noteRead(Link* link, uint32_t root, const std::string& path, mvwire::Op kind,
              const std::string& fields, LONG rc, const std::string& observed, bool tried);
void wrote(Link* link, const Held& h);
LONG valueWrite(Link* link, uint32_t handle, const std::function<void(mvwire::Writer&)>& fields,
                mvwire::Op which);
bool groupRead(Link* link, uint32_t handle, mvwire::Op which, const std::string& fields, LONG* rc,
               std::string* answer);
void endGroup(Link* link);
LONG groupStep(Link* link, uint32_t handle, uint8_t which);

// Takes the link's turn and starts it again when it was lost.
// A change group that was open over there and is gone (rolled back there,
// or lost with the link) fails every call but its end at once.
class Turn {
  public:
    explicit Turn(Link* link, bool groupEnd = false) : hold_(link->turn), rc_(revive(link)) {
        if (rc_ == ERROR_SUCCESS && !groupEnd && link->depth > 0 && link->broken != ERROR_SUCCESS)
            rc_ = link->broken;
    }
    LONG failed() const { return rc_; }

  private:
    std::lock_guard<std::mutex> hold_;
    LONG rc_;
};

// A request with its answer's fields read by `fields` on success; a
// malformed answer loses the link.
template <class F> LONG withAnswer(Link* link, const mvwire::Writer& request, F&& fields) {
    std::string answer;
    LONG rc = exchange(link, request, &answer);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Reader r(answer);
    r.u32();
    fields(r);
    if (!r.ok()) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    return ERROR_SUCCESS;
}

} // namespace mvremote

#endif
