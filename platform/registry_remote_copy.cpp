/*
 * registry_remote_copy.cpp - another machine's keys as this side knows them:
 * what its answers told lately (a key's values, its subkeys' and siblings'
 * names) and listings' batches, and the reads answered from them or asked.
 *
 * Guarantees: what is known answers only while fresh (no key made or deleted
 * on the link since, and MERVANE_REMOTE_CACHE_SECONDS from its arrival); a
 * value written through the link updates it; a listing reaches a bounded
 * number of entries and time. Inside a change group every read's answer is
 * noted for the group's checks (registry_remote_group.cpp), wherever it was
 * answered from: a stale answer fails the group, never lands silently.
 */
#include "platform/registry_remote_link.h"

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>

namespace mvremote {

std::string pathKey(uint32_t root, std::string_view path) {
    return std::string(1, static_cast<char>('0' + root)) + ":" + mvreg::fold(path);
}

std::string parentOf(const std::string& path) {
    size_t cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string leafOf(const std::string& path) {
    size_t cut = path.rfind('\\');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// What was told of a key, while it may be trusted: no structural change on
// the link since, and taken (on its arrival) a moment ago.
Known* knownOf(Link* link, uint32_t root, const std::string& path) {
    auto found = link->known.find(pathKey(root, path));
    if (found == link->known.end() || found->second.generation != link->generation ||
        nowMs() - found->second.takenMs > snapshotMs())
        return nullptr;
    return &found->second;
}

// The entry to learn into: a stale one starts afresh, stamped now.
Known& learn(Link* link, uint32_t root, const std::string& path) {
    if (link->known.size() > 100000)
        link->known.clear();
    Known* fresh = knownOf(link, root, path);
    if (fresh != nullptr)
        return *fresh;
    Known& k = link->known[pathKey(root, path)];
    k = Known();
    k.generation = link->generation;
    k.takenMs = nowMs();
    return k;
}

// Whether a key is there, as far as fresh knowledge tells: 1 yes, 0 no, -1
// not known.
int existsHere(Link* link, uint32_t root, const std::string& path) {
    if (knownOf(link, root, path) != nullptr)
        return 1;
    if (path.empty())
        return -1;
    Known* above = knownOf(link, root, parentOf(path));
    if (above != nullptr && above->hasChildren)
        return above->children.count(mvreg::fold(leafOf(path))) != 0 ? 1 : 0;
    return -1;
}

bool readSnapshot(mvwire::Reader& r, Snapshot* s) {
    uint32_t n = r.u32();
    for (uint32_t v = 0; v < n && r.ok(); ++v) {
        s->names.emplace_back(r.text(MV_REG_MAX_VALUE_NAME));
        s->types.push_back(r.u32());
        s->data.emplace_back(r.text(mvwire::kSnapshotBytes));
    }
    return r.ok();
}

bool readNames(mvwire::Reader& r, std::unordered_set<std::string>* names,
               std::vector<std::string>* ordered) {
    uint32_t n = r.u32();
    if (n > mvwire::kNamesListed)
        return r.u32(), r.text(0), false; // marks the reader bad
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
        ordered->emplace_back(r.text(MV_REG_MAX_KEY_NAME));
        names->insert(mvreg::fold(ordered->back()));
    }
    return r.ok();
}

// An open's answer beyond the handle: the key's values, its subkeys' names
// and its siblings' names, learnt for later calls.
void learnExtras(Link* link, uint32_t root, const std::string& full, mvwire::Reader& r) {
    Snapshot values;
    bool hasValues = r.u8() == 1 && readSnapshot(r, &values);
    std::unordered_set<std::string> children, siblings;
    std::vector<std::string> childNames, siblingNames;
    bool hasChildren = r.u8() == 1 && readNames(r, &children, &childNames);
    bool hasSiblings = r.u8() == 1 && readNames(r, &siblings, &siblingNames);
    if (!r.ok())
        return;
    {
        Known& k = learn(link, root, full);
        if (hasValues) {
            k.hasValues = true;
            k.partial = false;
            k.asked.clear();
            k.values = std::move(values);
        }
        if (hasChildren) {
            k.hasChildren = true;
            k.children = std::move(children);
            k.childNames = std::move(childNames);
        }
    }
    if (hasSiblings && !full.empty()) {
        Known& a = learn(link, root, parentOf(full));
        a.hasChildren = true;
        a.children = std::move(siblings);
        a.childNames = std::move(siblingNames);
    }
}

// Opens the key at `full` below a root over there (version 3), learning what
// the answer tells of it and around it.
LONG openRead(Link* link, uint32_t root, const std::string& full, bool create, REGSAM access,
              uint32_t* real, DWORD* disposition) {
    mvwire::Writer request = op(mvwire::kOpenRead, root);
    request.text(full).u8(create ? 1 : 0).u32(access);
    LONG rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        *real = r.u32();
        *disposition = r.u32();
        if (r.ok())
            learnExtras(link, root, full, r);
    });
    if (rc == ERROR_SUCCESS && *real <= mvwire::kRootCurrentUser) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    return rc;
}

// The root and path of a handle given out (a root: itself and "").
void pathOf(Link* link, uint32_t handle, uint32_t* root, std::string* path) {
    *root = handle;
    path->clear();
    auto found = link->refs.find(handle);
    if (handle > mvwire::kRootCurrentUser && found != link->refs.end()) {
        *root = found->second.root;
        *path = found->second.path;
    }
}

// The other side's handle for a key, opening the key there first when this
// session has not (a snapshot key, or one opened before the link was started
// again). A key gone meanwhile is ERROR_KEY_DELETED.
LONG realHandle(Link* link, uint32_t handle, uint32_t* out) {
    *out = handle;
    if (handle <= mvwire::kRootCurrentUser)
        return ERROR_SUCCESS;
    auto found = link->refs.find(handle);
    if (found == link->refs.end())
        return ERROR_INVALID_HANDLE;
    Ref& ref = found->second;
    if (ref.created)
        return ERROR_KEY_DELETED; // not made yet: callers ask the group
    if ((ref.real == 0 || ref.session != link->session) && link->version >= 3) {
        uint32_t real = 0;
        DWORD disposition = 0;
        LONG rc = openRead(link, ref.root, ref.path, false, ref.access, &real, &disposition);
        if (rc == ERROR_FILE_NOT_FOUND)
            return ERROR_KEY_DELETED;
        if (rc != ERROR_SUCCESS)
            return rc;
        found = link->refs.find(handle);
        found->second.real = real;
        found->second.session = link->session;
    }
    if (ref.real == 0 || ref.session != link->session) {
        mvwire::Writer request;
        request.u8(mvwire::kOpen).u32(ref.root).text(ref.path).u8(0).u32(ref.access);
        std::string answer;
        LONG rc = exchange(link, request, &answer);
        if (rc == ERROR_FILE_NOT_FOUND)
            return ERROR_KEY_DELETED;
        if (rc != ERROR_SUCCESS)
            return rc;
        mvwire::Reader r(answer);
        r.u32();
        uint32_t real = r.u32();
        r.u32();
        if (!r.ok() || real <= mvwire::kRootCurrentUser) {
            lose(link);
            return ERROR_UNEXP_NET_ERR;
        }
        ref.real = real;
        ref.session = link->session;
    }
    *out = ref.real;
    return ERROR_SUCCESS;
}

// A snapshot key's values while they may still be trusted: no write on the
// link since, and taken a moment ago.
const Snapshot* freshSnapshot(Link* link, uint32_t handle) {
    auto found = link->refs.find(handle);
    if (found == link->refs.end() || !found->second.snapshot ||
        found->second.generation != link->generation ||
        nowMs() - found->second.takenMs > snapshotMs())
        return nullptr;
    return &found->second.values;
}

// The root and path (names joined by "\\", empty ones dropped) of a key at
// `path` below `parent` (a root or a handle given out before).
void locate(Link* link, uint32_t parent, std::string_view path, uint32_t* root, std::string* full) {
    *root = parent;
    full->clear();
    if (parent > mvwire::kRootCurrentUser) {
        auto found = link->refs.find(parent);
        if (found != link->refs.end()) {
            *root = found->second.root;
            *full = found->second.path;
        }
    }
    while (!path.empty()) {
        size_t cut = path.find('\\');
        std::string_view name = path.substr(0, cut);
        if (!name.empty())
            *full += (full->empty() ? "" : "\\") + std::string(name);
        if (cut == std::string_view::npos)
            break;
        path.remove_prefix(cut + 1);
    }
}

// A new handle for the key at `path` below a root.
uint32_t newRef(Link* link, uint32_t root, std::string path, REGSAM access) {
    Ref ref;
    ref.access = access;
    ref.root = root;
    ref.path = std::move(path);
    uint32_t id = 0;
    do
        id = ++link->nextRef;
    while (id <= mvwire::kRootCurrentUser || link->refs.count(id) != 0);
    link->refs.emplace(id, std::move(ref));
    return id;
}

// A fresh listing's snapshot of the key at `path` below `root`, or nullptr.
const Batch* listedIn(Link* link, uint32_t root, const std::string& path, size_t* entry) {
    size_t cut = path.rfind('\\');
    std::string above = mvreg::fold(cut == std::string::npos ? "" : path.substr(0, cut));
    std::string name = mvreg::fold(cut == std::string::npos ? path : path.substr(cut + 1));
    int64_t now = nowMs();
    for (const Batch& b : link->batches) {
        if (b.values || b.generation != link->generation || now - b.takenMs > snapshotMs())
            continue;
        auto found = b.byName.find(name);
        if (found == b.byName.end())
            continue;
        uint32_t listedRoot = 0;
        std::string listedPath;
        locate(link, b.handle, "", &listedRoot, &listedPath);
        if (listedRoot == root && mvreg::fold(listedPath) == above) {
            *entry = found->second;
            return &b;
        }
    }
    return nullptr;
}

// The cached batch holding entry `index` of a key, fetched when needed.
LONG batchFor(Link* link, uint32_t handle, DWORD index, bool values, const Batch** out) {
    if (index != 0) {
        for (const Batch& b : link->batches)
            if (b.handle == handle && b.values == values && b.generation == link->generation &&
                index >= b.first && index - b.first < b.names.size()) {
                *out = &b;
                return ERROR_SUCCESS;
            }
    }
    // A far end offering entries without end is cut off: a key's listing
    // reaches kMaxEnumIndex entries at most, and lasts at most ten calls'
    // time-outs from its first entry.
    int64_t now = nowMs();
    if (index == 0)
        link->listings[handle] = now;
    auto started = link->listings.find(handle);
    if (index >= mvwire::kMaxEnumIndex ||
        (started != link->listings.end() &&
         now - started->second > 10 * static_cast<int64_t>(callTimeoutMs()))) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    Batch b;
    b.handle = handle;
    b.first = index;
    b.generation = link->generation;
    b.values = values;
    uint32_t real = 0;
    LONG rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Version 2: subkeys come with their values, so a listing opening and
    // reading each one costs no further requests. Version 3 sends names
    // alone; their values come when a listed key is read (fillFromListing).
    bool snapshots = !values && link->version == 2;
    mvwire::Writer request =
        op(values ? mvwire::kEnumValues
                  : (snapshots ? mvwire::kEnumKeysWithValues : mvwire::kEnumKeys),
           real);
    request.u32(index);
    rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        uint32_t count = r.u32();
        if (count > mvwire::kBatchEntries)
            return r.text(0), void(); // marks the answer bad
        for (uint32_t i = 0; i < count && r.ok(); ++i) {
            b.names.emplace_back(r.text(mvwire::kMaxFrame));
            if (values) {
                b.types.push_back(r.u32());
                b.data.emplace_back(r.text(mvwire::kMaxFrame));
            }
            if (snapshots && r.u8() == 1) {
                Snapshot s;
                uint32_t n = r.u32();
                for (uint32_t v = 0; v < n && r.ok(); ++v) {
                    s.names.emplace_back(r.text(MV_REG_MAX_VALUE_NAME));
                    s.types.push_back(r.u32());
                    s.data.emplace_back(r.text(mvwire::kSnapshotBytes));
                }
                b.byName.emplace(mvreg::fold(b.names.back()), b.snapshots.size());
                b.snapshots.push_back(std::move(s));
            }
        }
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    if (b.names.empty()) { // a success carries at least the entry asked for
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    b.takenMs = nowMs(); // on arrival: a slow transfer does not age it
    if (!values)
        for (size_t i = 0; i < b.names.size(); ++i)
            b.places.emplace(mvreg::fold(b.names[i]), i);
    // One batch per key and kind is kept.
    for (auto it = link->batches.begin(); it != link->batches.end();)
        it = it->handle == handle && it->values == values ? link->batches.erase(it) : it + 1;
    link->batches.push_back(std::move(b));
    *out = &link->batches.back();
    return ERROR_SUCCESS;
}

// A key that a listing of its parent names (version 3): its batch's subkeys
// from its place on are fetched with their values, one request for the many
// keys a listing goes on to read. False when no listing names it.
bool fillFromListing(Link* link, uint32_t root, const std::string& path, std::string_view valueName,
                     bool all) {
    if (link->version < 3 || path.empty())
        return false;
    std::string asked = mvreg::fold(valueName);
    if (!valueName.empty() && link->wanted.size() < mvwire::kMaxAsked &&
        std::find(link->wanted.begin(), link->wanted.end(), asked) == link->wanted.end())
        link->wanted.push_back(asked);
    std::string above = mvreg::fold(parentOf(path));
    std::string leaf = mvreg::fold(leafOf(path));
    uint32_t handle = 0;
    DWORD index = 0;
    bool found = false;
    for (const Batch& b : link->batches) {
        if (b.values || b.generation != link->generation)
            continue;
        auto place = b.places.find(leaf);
        if (place == b.places.end())
            continue;
        uint32_t listedRoot = 0;
        std::string listedPath;
        pathOf(link, b.handle, &listedRoot, &listedPath);
        if (listedRoot == root && mvreg::fold(listedPath) == above) {
            handle = b.handle;
            index = b.first + static_cast<DWORD>(place->second);
            found = true;
            break;
        }
    }
    uint32_t real = 0;
    if (!found || realHandle(link, handle, &real) != ERROR_SUCCESS)
        return false;
    std::string prefix = parentOf(path);
    std::vector<std::pair<std::string, Snapshot>> got;
    // Every value when the reader walks them (a save), else those asked.
    mvwire::Writer request =
        op(all ? mvwire::kEnumKeysWithValues : mvwire::kEnumKeysWithSome, real);
    request.u32(index);
    if (!all) {
        request.u32(static_cast<uint32_t>(link->wanted.size()));
        for (const std::string& name : link->wanted)
            request.text(name);
    }
    LONG rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        uint32_t count = r.u32();
        if (count > mvwire::kBatchEntries)
            return r.text(0), void();
        for (uint32_t i = 0; i < count && r.ok(); ++i) {
            std::string name(r.text(MV_REG_MAX_KEY_NAME));
            Snapshot s;
            if (r.u8() == 1 && readSnapshot(r, &s))
                got.emplace_back(std::move(name), std::move(s));
        }
    });
    if (rc != ERROR_SUCCESS)
        return false;
    for (auto& [name, values] : got) {
        Known& k = learn(link, root, prefix.empty() ? name : prefix + "\\" + name);
        if (k.hasValues && !k.partial && !all)
            continue; // all of them known already
        k.hasValues = true;
        k.partial = !all;
        k.asked.clear();
        if (!all)
            k.asked.insert(link->wanted.begin(), link->wanted.end());
        k.values = std::move(values);
    }
    return true;
}

// Opens a key (version 3) without a request where what is known answers: a
// key the held group makes, one a fresh answer or listing named. Otherwise
// one request opens it by its whole path and brings its values and the names
// around it. Inside a group a key to be made is only looked for (outside any
// transaction over there) and, when missing, made by the group itself, which
// fails should the key appear meanwhile.
LONG openKnown(Link* link, uint32_t parent, std::string_view path, bool create, REGSAM access,
               uint32_t* handle, DWORD* disposition) {
    uint32_t root = 0;
    std::string full;
    locate(link, parent, path, &root, &full);
    const bool group = grouping(link);
    std::string key = pathKey(root, full);
    auto lazy = [&](bool made) {
        *handle = newRef(link, root, full, access);
        link->refs[*handle].created = group && (made || link->created.count(key) != 0);
        *disposition = made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    };
    auto makeInGroup = [&] {
        Held h;
        h.root = root;
        h.path = full;
        h.op = mvwire::kGroupKey;
        link->held3.push_back(std::move(h));
        link->created.insert(key);
        return lazy(true);
    };
    if (group && !full.empty()) {
        // Made by the group, or on the way to a key it makes: there, inside it.
        if (link->created.count(key) != 0 || aboveMade(link, key))
            return lazy(false);
        for (const std::string& made : link->created)
            if (key.size() > made.size() && key.compare(0, made.size(), made) == 0 &&
                key[made.size()] == '\\')
                return create ? makeInGroup() : ERROR_FILE_NOT_FOUND;
    }
    // Whether the key is there, told of the far hive as it was: checked
    // where the group is applied.
    auto found = [&](LONG rc) {
        noteRead(link, root, full, mvwire::kOpen, "", rc, mvwire::observedPresence(rc), false);
        return rc;
    };
    int here = full.empty() ? -1 : existsHere(link, root, full);
    if (here < 0 && fillFromListing(link, root, full))
        here = existsHere(link, root, full);
    if (here == 1 && !(group && link->structural))
        return found(ERROR_SUCCESS), lazy(false);
    if (here == 0 && !create && !(group && link->structural))
        return found(ERROR_FILE_NOT_FOUND);
    if (here == 0 && group)
        return found(ERROR_FILE_NOT_FOUND), makeInGroup();
    uint32_t real = 0;
    DWORD made = 0;
    LONG rc = openRead(link, root, full, create && !group, access, &real, &made);
    if (rc == ERROR_FILE_NOT_FOUND && create && group)
        return found(ERROR_FILE_NOT_FOUND), makeInGroup();
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND)
        found(rc);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (made == REG_CREATED_NEW_KEY) {
        link->batches.clear();
        // Where the new key falls among its siblings is the far hive's
        // business: the parent's names are asked afresh when next needed.
        if (Known* above = knownOf(link, root, parentOf(full)); above && above->hasChildren) {
            above->hasChildren = false;
            above->children.clear();
            above->childNames.clear();
        }
    }
    *handle = newRef(link, root, std::move(full), access);
    link->refs[*handle].real = real;
    link->refs[*handle].session = link->session;
    *disposition = made;
    return ERROR_SUCCESS;
}

LONG open(Link* link, uint32_t parent, std::string_view path, bool create, REGSAM access,
          uint32_t* handle, DWORD* disposition) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    if (link->version >= 3)
        return openKnown(link, parent, path, create, access, handle, disposition);
    LONG rc = ERROR_SUCCESS;
    if (create || link->holding) {
        // A key made inside a group needs the group on the other side, and
        // one looked for is looked for there: the far hive's writers wait
        // from the group's first read to its end (bounded there).
        settle(link);
        if (refused(link, &rc))
            return rc;
    }
    if (create)
        ++link->generation;
    uint32_t root = 0;
    std::string full;
    locate(link, parent, path, &root, &full);
    // A subkey a fresh listing holds whole opens here, from its snapshot.
    size_t entry = 0;
    if (!create && !full.empty())
        if (const Batch* b = listedIn(link, root, full, &entry)) {
            Snapshot values = b->snapshots[entry];
            uint64_t generation = b->generation;
            int64_t takenMs = b->takenMs;
            *handle = newRef(link, root, full, access);
            Ref& ref = link->refs[*handle];
            ref.snapshot = true;
            ref.generation = generation;
            ref.takenMs = takenMs;
            ref.values = std::move(values);
            *disposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
    // Below a key not open on this session (a snapshot key, or one from
    // before the link started again) a key opens by its path, as that key
    // itself would.
    auto above = link->refs.find(parent);
    bool byPath = !create && above != link->refs.end() &&
                  (above->second.real == 0 || above->second.session != link->session);
    uint32_t real = root;
    if (!byPath) {
        rc = realHandle(link, parent, &real);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    mvwire::Writer request = op(mvwire::kOpen, real);
    request.text(byPath ? std::string_view(full) : path).u8(create ? 1 : 0).u32(access);
    uint32_t opened = 0;
    rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        opened = r.u32();
        *disposition = r.u32();
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    *handle = newRef(link, root, std::move(full), access);
    link->refs[*handle].real = opened;
    link->refs[*handle].session = link->session;
    return ERROR_SUCCESS;
}

LONG close(Link* link, uint32_t handle) {
    // No new session for a close: the key is gone here whatever happens.
    std::lock_guard<std::mutex> hold(link->turn);
    for (auto it = link->batches.begin(); it != link->batches.end();)
        it = it->handle == handle ? link->batches.erase(it) : it + 1;
    link->listings.erase(handle);
    auto found = link->refs.find(handle);
    if (found == link->refs.end())
        return ERROR_INVALID_HANDLE;
    uint32_t real = found->second.session == link->session ? found->second.real : 0;
    link->refs.erase(found);
    if (real == 0 || link->lost)
        return ERROR_SUCCESS;
    mvwire::Writer request = op(mvwire::kClose, real);
    if (link->holding) { // the group's writes may still name the key
        link->held.push_back(request.body());
        return ERROR_SUCCESS;
    }
    // Not waited for: its answer is read before the next one.
    if (!mvwire::writeFrame(link->fd, request.body(), callTimeoutMs())) {
        lose(link);
        return ERROR_SUCCESS;
    }
    if (++link->owed >= 256) {
        std::string answer;
        for (; link->owed > 0; --link->owed)
            if (mvwire::readFrame(link->fd, &answer, mvwire::kMaxFrame, callTimeoutMs()) != 1) {
                lose(link);
                break;
            }
    }
    return ERROR_SUCCESS;
}

bool fromSnapshot(const Snapshot& s, std::string_view name, DWORD* type, std::string* data) {
    std::string folded = mvreg::fold(name);
    for (size_t i = 0; i < s.names.size(); ++i)
        if (mvreg::fold(s.names[i]) == folded) {
            *type = s.types[i];
            *data = s.data[i];
            return true;
        }
    return false;
}

// A value asked of the far end itself.
LONG farQuery(Link* link, uint32_t handle, std::string_view name, DWORD* type, std::string* data) {
    uint32_t real = 0;
    LONG rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Writer request = op(mvwire::kQuery, real);
    request.text(name);
    return withAnswer(link, request, [&](mvwire::Reader& r) {
        *type = r.u32();
        *data = r.text(mvwire::kMaxData);
    });
}

// A value (version 3): the held group's own write of it, else what is known
// of the key, else the values of a listing's keys or of the key fetched, else
// the value asked for alone.
LONG queryKnown(Link* link, uint32_t handle, std::string_view name, DWORD* type, std::string* data,
                int* source) {
    uint32_t root = 0;
    std::string path;
    pathOf(link, handle, &root, &path);
    auto ref = link->refs.find(handle);
    bool created = ref != link->refs.end() && ref->second.created;
    if (grouping(link)) {
        std::string folded = mvreg::fold(name);
        std::string at = mvreg::fold(path);
        for (auto h = link->held3.rbegin(); h != link->held3.rend(); ++h) {
            if ((h->op != mvwire::kSet && h->op != mvwire::kDeleteValue) || h->root != root ||
                mvreg::fold(h->path) != at)
                continue;
            mvwire::Reader r(h->fields);
            if (mvreg::fold(r.text(MV_REG_MAX_VALUE_NAME)) != folded)
                continue;
            *source = kFromGroup;
            if (h->op == mvwire::kDeleteValue)
                return ERROR_FILE_NOT_FOUND;
            *type = r.u32();
            *data = r.text(mvwire::kMaxData);
            return ERROR_SUCCESS;
        }
        bool above = aboveMade(link, pathKey(root, path));
        if (created && !link->structural && !above)
            return *source = kFromGroup, ERROR_FILE_NOT_FOUND;
        if (created || link->structural || above) {
            *source = kTried;
            mvwire::Writer fields;
            fields.text(name);
            std::string answer;
            LONG rc = tryRead(link, handle, mvwire::kQuery, fields.body(), &answer);
            if (rc != ERROR_SUCCESS)
                return rc;
            mvwire::Reader r(answer);
            r.u32();
            *type = r.u32();
            *data = r.text(mvwire::kMaxData);
            if (!r.ok()) {
                lose(link);
                return ERROR_UNEXP_NET_ERR;
            }
            return ERROR_SUCCESS;
        }
    }
    for (int round = 0; round < 3; ++round) {
        if (Known* k = knownOf(link, root, path);
            k != nullptr && k->hasValues && (!k->partial || k->asked.count(mvreg::fold(name))))
            return fromSnapshot(k->values, name, type, data) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        bool open = handle <= mvwire::kRootCurrentUser ||
                    (ref != link->refs.end() && ref->second.real != 0 &&
                     ref->second.session == link->session);
        if (round == 0 && !open && fillFromListing(link, root, path, name))
            continue;
        if (round == 1 && !open) {
            uint32_t real = 0;
            LONG rc = realHandle(link, handle, &real);
            if (rc != ERROR_SUCCESS)
                return rc;
            ref = link->refs.find(handle);
            continue;
        }
        if (round >= 1)
            break;
    }
    return farQuery(link, handle, name, type, data);
}

LONG query(Link* link, uint32_t handle, std::string_view name, DWORD* type, std::string* data) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    if (link->version >= 3) {
        int source = kFromFar;
        LONG rc = queryKnown(link, handle, name, type, data, &source);
        if (source != kFromGroup && grouping(link)) {
            uint32_t root = 0;
            std::string path;
            pathOf(link, handle, &root, &path);
            noteRead(link, root, path, mvwire::kQuery, mvwire::Writer().text(name).body(), rc,
                     mvwire::observedValue(rc, "", *type, *data, false), source == kTried);
        }
        return rc;
    }
    settle(link);
    if (const Snapshot* s = freshSnapshot(link, handle)) {
        std::string folded = mvreg::fold(name);
        for (size_t i = 0; i < s->names.size(); ++i)
            if (mvreg::fold(s->names[i]) == folded) {
                *type = s->types[i];
                *data = s->data[i];
                return ERROR_SUCCESS;
            }
        return ERROR_FILE_NOT_FOUND;
    }
    return farQuery(link, handle, name, type, data);
}

// The first entry of an enumeration's answer (at the index asked).
template <class F> LONG firstEntry(Link* link, const std::string& answer, F&& fields) {
    mvwire::Reader r(answer);
    r.u32();
    if (r.u32() == 0)
        return lose(link), ERROR_UNEXP_NET_ERR;
    fields(r);
    if (!r.ok())
        return lose(link), ERROR_UNEXP_NET_ERR;
    return ERROR_SUCCESS;
}

// A read inside a group noted for its check, on the handle's key.
void noteOn(Link* link, uint32_t handle, mvwire::Op kind, const std::string& fields, LONG rc,
            const std::string& observed, bool tried) {
    if (!grouping(link))
        return;
    uint32_t root = 0;
    std::string path;
    pathOf(link, handle, &root, &path);
    noteRead(link, root, path, kind, fields, rc, observed, tried);
}

LONG enumKeyHeld(Link* link, uint32_t handle, DWORD index, std::string* name, bool* asked);
LONG enumValueHeld(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
                   std::string* data, bool* asked);

LONG enumKey(Link* link, uint32_t handle, DWORD index, std::string* name) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    bool asked = false;
    LONG rc = enumKeyHeld(link, handle, index, name, &asked);
    noteOn(link, handle, mvwire::kEnumKeys, mvwire::Writer().u32(index).body(), rc,
           mvwire::observedName(rc, *name), asked);
    return rc;
}

LONG enumValue(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
               std::string* data) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    bool asked = false;
    LONG rc = enumValueHeld(link, handle, index, name, type, data, &asked);
    noteOn(link, handle, mvwire::kEnumValues, mvwire::Writer().u32(index).body(), rc,
           mvwire::observedValue(rc, *name, *type, *data, true), asked);
    return rc;
}

// An enumeration's entry with the link's turn held; `asked` tells whether it
// was asked as if the held group were applied.
LONG enumKeyHeld(Link* link, uint32_t handle, DWORD index, std::string* name, bool* asked) {
    settle(link);
    LONG tried = ERROR_SUCCESS;
    std::string answer;
    mvwire::Writer at;
    at.u32(index);
    if ((*asked = groupRead(link, handle, mvwire::kEnumKeys, at.body(), &tried, &answer)))
        return tried != ERROR_SUCCESS ? tried : firstEntry(link, answer, [&](mvwire::Reader& r) {
            *name = r.text(MV_REG_MAX_KEY_NAME);
        });
    if (link->version >= 3) {
        // The names an open brought; a key not open there yet is opened,
        // which brings them when they are few.
        uint32_t root = 0;
        std::string path;
        pathOf(link, handle, &root, &path);
        auto ref = link->refs.find(handle);
        bool open = handle <= mvwire::kRootCurrentUser ||
                    (ref != link->refs.end() && ref->second.real != 0 &&
                     ref->second.session == link->session);
        for (int round = 0; round < 2; ++round) {
            if (Known* k = knownOf(link, root, path); k != nullptr && k->hasChildren) {
                if (index >= k->childNames.size())
                    return ERROR_NO_MORE_ITEMS;
                *name = k->childNames[index];
                return ERROR_SUCCESS;
            }
            if (open || round > 0)
                break;
            uint32_t real = 0;
            LONG rc = realHandle(link, handle, &real);
            if (rc != ERROR_SUCCESS)
                return rc;
        }
    }
    const Batch* b = nullptr;
    LONG rc = batchFor(link, handle, index, false, &b);
    if (rc == ERROR_SUCCESS)
        *name = b->names[index - b->first];
    return rc;
}

LONG enumValueHeld(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
                   std::string* data, bool* asked) {
    settle(link);
    LONG tried = ERROR_SUCCESS;
    std::string answer;
    mvwire::Writer at;
    at.u32(index);
    if ((*asked = groupRead(link, handle, mvwire::kEnumValues, at.body(), &tried, &answer)))
        return tried != ERROR_SUCCESS ? tried : firstEntry(link, answer, [&](mvwire::Reader& r) {
            *name = r.text(MV_REG_MAX_VALUE_NAME);
            *type = r.u32();
            *data = r.text(mvwire::kMaxData);
        });
    const Snapshot* s = freshSnapshot(link, handle);
    if (link->version >= 3) {
        // What is known whole; else the listing's keys' values, or the key
        // opened there (which brings them), in one request.
        uint32_t root = 0;
        std::string path;
        pathOf(link, handle, &root, &path);
        auto whole = [&]() -> const Snapshot* {
            Known* k = knownOf(link, root, path);
            return k != nullptr && k->hasValues && !k->partial ? &k->values : nullptr;
        };
        s = whole();
        auto ref = link->refs.find(handle);
        bool open = handle <= mvwire::kRootCurrentUser ||
                    (ref != link->refs.end() && ref->second.real != 0 &&
                     ref->second.session == link->session);
        if (s == nullptr && !open && fillFromListing(link, root, path, {}, true))
            s = whole();
        if (s == nullptr && !open) {
            uint32_t real = 0;
            LONG rc = realHandle(link, handle, &real);
            if (rc != ERROR_SUCCESS)
                return rc;
            s = whole();
        }
    }
    if (s != nullptr) {
        if (index >= s->names.size())
            return ERROR_NO_MORE_ITEMS;
        *name = s->names[index];
        *type = s->types[index];
        *data = s->data[index];
        return ERROR_SUCCESS;
    }
    const Batch* b = nullptr;
    LONG rc = batchFor(link, handle, index, true, &b);
    if (rc == ERROR_SUCCESS) {
        *name = b->names[index - b->first];
        *type = b->types[index - b->first];
        *data = b->data[index - b->first];
    }
    return rc;
}

// A request on one key with its answer's fields, for the other side's handle,
// with the link's turn held; `asked` tells whether it was asked as if the
// held group were applied.
template <class F>
LONG askOnHeld(Link* link, uint32_t handle, mvwire::Op which, F&& fields, bool* asked) {
    settle(link);
    LONG tried = ERROR_SUCCESS;
    std::string answer;
    if ((*asked = groupRead(link, handle, which, "", &tried, &answer))) {
        if (tried != ERROR_SUCCESS)
            return tried;
        mvwire::Reader r(answer);
        r.u32();
        fields(r);
        if (!r.ok())
            return lose(link), ERROR_UNEXP_NET_ERR;
        return ERROR_SUCCESS;
    }
    uint32_t real = 0;
    LONG rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    return withAnswer(link, op(which, real), fields);
}

LONG infoHeld(Link* link, uint32_t handle, DWORD counts[5], bool* asked) {
    {
        uint32_t root = 0;
        std::string path;
        pathOf(link, handle, &root, &path);
        auto ref = link->refs.find(handle);
        Known* k = link->version >= 3 ? knownOf(link, root, path) : nullptr;
        if (k != nullptr && k->hasValues && !k->partial && k->hasChildren &&
            !touched(link, root, path, ref != link->refs.end() && ref->second.created)) {
            // Names are kept folded: lengths are what counts here.
            DWORD c[5] = {static_cast<DWORD>(k->children.size()), 0,
                          static_cast<DWORD>(k->values.names.size()), 0, 0};
            for (const std::string& n : k->childNames)
                c[1] = std::max(c[1], static_cast<DWORD>(n.size()));
            for (size_t i = 0; i < k->values.names.size(); ++i) {
                c[3] = std::max(c[3], static_cast<DWORD>(k->values.names[i].size()));
                c[4] = std::max(c[4], static_cast<DWORD>(k->values.data[i].size()));
            }
            std::copy(c, c + 5, counts);
            return ERROR_SUCCESS;
        }
    }
    return askOnHeld(
        link, handle, mvwire::kInfo,
        [&](mvwire::Reader& r) {
            for (int i = 0; i < 5; ++i)
                counts[i] = r.u32();
        },
        asked);
}

LONG info(Link* link, uint32_t handle, DWORD counts[5]) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    bool asked = false;
    LONG rc = infoHeld(link, handle, counts, &asked);
    noteOn(link, handle, mvwire::kInfo, "", rc, mvwire::observedCounts(rc, counts[0], counts[2]),
           asked);
    return rc;
}

LONG keyName(Link* link, uint32_t handle, std::string* name) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    bool asked = false;
    return askOnHeld(
        link, handle, mvwire::kKeyName,
        [&](mvwire::Reader& r) { *name = r.text(MV_REG_MAX_KEY_NAME); }, &asked);
}

} // namespace mvremote
