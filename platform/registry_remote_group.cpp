/*
 * registry_remote_group.cpp - a change group on another machine's hive.
 *
 * Guarantees (a far end of version 4): the group (begin to the outermost
 * commit) is held here and sent whole, keys by path, and applied there in
 * one local transaction, so the far hive is never locked across the link and
 * a link started again meanwhile loses nothing. Every read answered inside
 * the group (a value, a key there or not, an enumeration's entry, counts)
 * travels with it and is tried again in that transaction: the group is
 * applied only if each still answers the same, else nothing of it is and the
 * commit answers ERROR_TRANSACTIONAL_CONFLICT (mv::retryChange runs the
 * change again). The checks ride in the commit's frame: no round trip more.
 * A far end of an earlier version holds the group open there from its first
 * read (bounded there); once it rolls the group back, every call fails until
 * the group's end.
 */
#include "platform/registry_remote_link.h"

#include <algorithm>

namespace mvremote {

// Sends the held requests of a change group as one kGroup; a failure ends the
// group (the other side rolled it back). Call with `turn` held.
LONG sendHeld(Link* link) {
    mvwire::Writer request;
    request.u8(mvwire::kGroup).u32(0).u32(static_cast<uint32_t>(link->held.size()));
    for (const std::string& h : link->held)
        request.text(h);
    link->held.clear();
    link->holding = false;
    std::string answer;
    LONG rc = exchange(link, request, &answer);
    if (rc != ERROR_SUCCESS && link->depth > 0)
        link->broken = rc;
    else if (link->depth > 0)
        link->farGroup = true;
    return rc;
}

// Before a request that needs an answer now: a group still held back is sent
// (its lock is then held on the other side until the group ends, bounded
// there).
void settle(Link* link) {
    if (link->holding)
        sendHeld(link);
}

// A write's answer while a broken group is open: the group's failure.
bool refused(Link* link, LONG* rc) {
    if (link->depth > 0 && link->broken != ERROR_SUCCESS) {
        *rc = link->broken;
        return true;
    }
    return false;
}

// A group is held here whole (version 3).
bool grouping(Link* link) {
    return link->depth > 0 && link->version >= 3;
}

// Sends the held group as one frame, keys named by number (kGroupKey), with
// `read` last as a kTryGroup when given. The answer's code.
LONG sendGroup(Link* link, const Held* read, std::string* answer) {
    std::unordered_map<std::string, uint32_t> numbers;
    uint32_t next = mvwire::kGroupKeyBase;
    std::vector<std::string> requests;
    auto number = [&](uint32_t root, const std::string& path, uint8_t mode) -> uint32_t {
        if (path.empty() && mode == 0)
            return root;
        std::string key = pathKey(root, path);
        auto found = numbers.find(key);
        if (found != numbers.end() && mode == 0)
            return found->second;
        uint32_t n = next++;
        mvwire::Writer w;
        w.u8(mvwire::kGroupKey).u32(n).u32(root).text(path).u8(mode);
        requests.push_back(w.body());
        numbers[key] = n;
        return n;
    };
    // A group that only read changes nothing: its reads need no check.
    bool writes = std::any_of(link->held3.begin(), link->held3.end(), [](const Held& h) {
        return h.op != mvwire::kBegin && h.op != mvwire::kCommit && h.op != mvwire::kRollback &&
               h.op != mvwire::kCheck;
    });
    auto add = [&](const Held& h) {
        if (h.op == mvwire::kGroupKey) {
            number(h.root, h.path, 2);
            return;
        }
        if (h.op == mvwire::kCheck) {
            // A trial read's answer is checked at the commit, not here.
            if (read == nullptr && writes) {
                mvwire::Writer w;
                w.u8(mvwire::kCheck).u32(h.root).text(h.path).raw(h.fields);
                requests.push_back(w.body());
            }
            return;
        }
        uint32_t n = number(h.root, h.path, 0);
        mvwire::Writer w;
        w.u8(h.op).u32(n).raw(h.fields);
        requests.push_back(w.body());
    };
    for (size_t i = 0; i < link->held3.size(); ++i) {
        add(link->held3[i]);
        if (i == 0 && writes)
            for (const Held& c : link->checks) // the far hive as the group found it
                add(c);
    }
    if (read != nullptr)
        add(*read);
    // A group too big for one frame goes in parts, applied there only with
    // the last.
    size_t total = 0;
    for (const std::string& r : requests)
        total += r.size() + 4;
    if (total > mvwire::kMaxGroupBytes)
        return ERROR_NOT_ENOUGH_MEMORY;
    constexpr size_t kPartBytes = 8u << 20;
    size_t at = 0;
    for (;;) {
        size_t end = at, bytes = 0;
        while (end < requests.size() && end - at < mvwire::kMaxGroupRequests &&
               (end == at || bytes + requests[end].size() + 4 <= kPartBytes))
            bytes += requests[end++].size() + 4;
        bool last = end == requests.size();
        mvwire::Writer frame;
        frame.u8(read != nullptr && last ? mvwire::kTryGroup : mvwire::kGroup)
            .u32(last ? 0 : 1)
            .u32(static_cast<uint32_t>(end - at));
        for (size_t i = at; i < end; ++i)
            frame.text(requests[i]);
        if (frame.body().size() > mvwire::kMaxFrame)
            return ERROR_NOT_ENOUGH_MEMORY;
        LONG rc = exchange(link, frame, answer);
        if (last || rc != ERROR_SUCCESS)
            return rc;
        at = end;
    }
}

// Whether the held group makes a key below this one (and so this one too,
// should it be missing).
bool aboveMade(Link* link, const std::string& key) {
    for (const std::string& made : link->created)
        if (made.size() > key.size() && made.compare(0, key.size(), key) == 0 &&
            made[key.size()] == '\\')
            return true;
    return false;
}

// Whether a read of a key must see the held group's changes: a key the group
// makes (or makes below), any key once it deletes keys, a key it writes or
// makes subkeys of.
bool touched(Link* link, uint32_t root, const std::string& path, bool created) {
    if (!grouping(link))
        return false;
    if (created || link->structural || aboveMade(link, pathKey(root, path)))
        return true;
    std::string folded = mvreg::fold(path);
    for (const Held& h : link->held3) {
        if (h.root != root || h.op == mvwire::kBegin || h.op == mvwire::kCommit ||
            h.op == mvwire::kRollback)
            continue;
        if (mvreg::fold(h.path) == folded ||
            (h.op == mvwire::kGroupKey && mvreg::fold(parentOf(h.path)) == folded))
            return true;
    }
    return false;
}

// A read answered as if the held group were applied, in one transaction over
// there that is rolled back at once.
LONG tryRead(Link* link, uint32_t handle, mvwire::Op which, const std::string& fields,
             std::string* answer) {
    Held read;
    pathOf(link, handle, &read.root, &read.path);
    read.op = which;
    read.fields = fields;
    return sendGroup(link, &read, answer);
}

// A read answered to the caller inside a held group (version 4), noted to be
// tried again where the group is applied: one asked as if the group were
// applied (`tried`) at its place in the group, one that told of the far hive
// as it was (from what is known here, a listing or a plain read) before the
// group's changes. Answers that tell of the hive (a value, a name, a key
// there or not, counts) are noted; a failure of the link or of the group
// itself is not.
void noteRead(Link* link, uint32_t root, const std::string& path, mvwire::Op kind,
              const std::string& fields, LONG rc, const std::string& observed, bool tried) {
    if (!grouping(link) || link->version < 4 || (kind == mvwire::kOpen && path.empty()))
        return;
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_KEY_DELETED &&
        rc != ERROR_NO_MORE_ITEMS)
        return;
    Held h;
    h.root = root;
    h.path = path;
    h.op = mvwire::kCheck;
    mvwire::Writer w;
    w.u8(kind).text(fields).text(observed);
    h.fields = w.body();
    if (tried) {
        link->held3.push_back(std::move(h));
        return;
    }
    if (link->checked.insert(pathKey(root, path) + '\0' + h.fields).second)
        link->checks.push_back(std::move(h));
}

// Runs a request on one key whose answer carries nothing but its code; the
// request is built for the other side's handle.
template <class Build> LONG simpleOn(Link* link, uint32_t handle, bool writes, Build&& build) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    settle(link);
    LONG rc = ERROR_SUCCESS;
    if (writes && refused(link, &rc))
        return rc;
    if (writes)
        ++link->generation;
    uint32_t real = 0;
    rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    std::string answer;
    return exchange(link, build(real), &answer);
}

// What is known of a key after a value write through this link: the value
// changed there too; cached enumerations of values go.
void wrote(Link* link, const Held& h) {
    for (auto it = link->batches.begin(); it != link->batches.end();)
        it = it->values ? link->batches.erase(it) : it + 1;
    Known* k = knownOf(link, h.root, h.path);
    if (k == nullptr || !k->hasValues)
        return;
    mvwire::Reader r(h.fields);
    std::string name(r.text(MV_REG_MAX_VALUE_NAME));
    std::string folded = mvreg::fold(name);
    if (k->partial)
        k->asked.insert(folded); // known now, there or not
    Snapshot& s = k->values;
    size_t i = 0;
    while (i < s.names.size() && mvreg::fold(s.names[i]) != folded)
        ++i;
    if (h.op == mvwire::kDeleteValue) {
        if (i < s.names.size()) {
            s.names.erase(s.names.begin() + static_cast<long>(i));
            s.types.erase(s.types.begin() + static_cast<long>(i));
            s.data.erase(s.data.begin() + static_cast<long>(i));
        }
        return;
    }
    DWORD type = r.u32();
    std::string data(r.text(mvwire::kMaxData));
    if (i == s.names.size()) {
        s.names.push_back(name);
        s.types.push_back(type);
        s.data.push_back(std::move(data));
    } else {
        s.types[i] = type;
        s.data[i] = std::move(data);
    }
}

// A value write: held back with its group while the group travels whole.
LONG valueWrite(Link* link, uint32_t handle, const std::function<void(mvwire::Writer&)>& fields,
                mvwire::Op which) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    LONG rc = ERROR_SUCCESS;
    if (link->version >= 3) {
        mvwire::Writer w;
        fields(w);
        Held h;
        pathOf(link, handle, &h.root, &h.path);
        h.op = which;
        h.fields = w.body();
        if (grouping(link)) { // travels with the group
            link->held3.push_back(std::move(h));
            return ERROR_SUCCESS;
        }
        // A key not open over there is written by its path in one request.
        auto ref = link->refs.find(handle);
        bool open = handle <= mvwire::kRootCurrentUser ||
                    (ref != link->refs.end() && ref->second.real != 0 &&
                     ref->second.session == link->session);
        std::string answer;
        if (open) {
            mvwire::Writer request =
                op(which, handle <= mvwire::kRootCurrentUser ? handle : ref->second.real);
            request.raw(h.fields);
            rc = exchange(link, request, &answer);
        } else {
            link->held3.push_back(h); // a group of one: the key named by path
            rc = sendGroup(link, nullptr, &answer);
            link->held3.clear();
        }
        if (rc == ERROR_SUCCESS)
            wrote(link, h);
        return rc;
    }
    if (refused(link, &rc))
        return rc;
    ++link->generation;
    uint32_t real = 0;
    rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Writer request = op(which, real);
    fields(request);
    if (link->holding) {
        link->held.push_back(request.body());
        return ERROR_SUCCESS;
    }
    std::string answer;
    return exchange(link, request, &answer);
}

LONG set(Link* link, uint32_t handle, std::string_view name, DWORD type, std::string_view data) {
    if (data.size() > mvwire::kMaxData)
        return ERROR_INVALID_PARAMETER;
    return valueWrite(
        link, handle, [&](mvwire::Writer& w) { w.text(name).u32(type).text(data); }, mvwire::kSet);
}

LONG deleteValue(Link* link, uint32_t handle, std::string_view name) {
    return valueWrite(
        link, handle, [&](mvwire::Writer& w) { w.text(name); }, mvwire::kDeleteValue);
}

LONG deleteKey(Link* link, uint32_t handle, std::string_view path, bool tree) {
    {
        Turn turn(link);
        if (turn.failed() != ERROR_SUCCESS)
            return turn.failed();
        if (grouping(link)) {
            // Travels with the group; a key missing by then is no failure.
            Held h;
            pathOf(link, handle, &h.root, &h.path);
            h.op = tree ? mvwire::kDeleteTree : mvwire::kDeleteKey;
            mvwire::Writer w;
            w.text(path);
            h.fields = w.body();
            link->held3.push_back(std::move(h));
            link->structural = true;
            return ERROR_SUCCESS;
        }
        if (link->version >= 3)
            link->known.clear();
    }
    return simpleOn(link, handle, true, [&](uint32_t real) {
        mvwire::Writer request = op(tree ? mvwire::kDeleteTree : mvwire::kDeleteKey, real);
        request.text(path);
        return request;
    });
}

// A read inside a held group of a key whose answer the group changes: asked
// as if the group were applied (kTryGroup); false when not so.
bool groupRead(Link* link, uint32_t handle, mvwire::Op which, const std::string& fields, LONG* rc,
               std::string* answer) {
    if (!grouping(link))
        return false;
    uint32_t root = 0;
    std::string path;
    pathOf(link, handle, &root, &path);
    auto ref = link->refs.find(handle);
    if (!touched(link, root, path, ref != link->refs.end() && ref->second.created))
        return false;
    *rc = tryRead(link, handle, which, fields, answer);
    return true;
}

// The end of a group held here: what it made is no longer "made by the
// group" (reopened by path when next used), and what was known goes.
void endGroup(Link* link) {
    link->held3.clear();
    link->checks.clear();
    link->checked.clear();
    link->created.clear();
    link->structural = false;
    link->known.clear();
    link->batches.clear();
    ++link->generation;
    for (auto& [id, ref] : link->refs)
        if (ref.created) {
            ref.created = false;
            ref.real = 0;
        }
}

// Version 3: begin to the outermost commit is held here and the commit sends
// it as one frame, applied there in one local transaction; a rollback of the
// whole sends nothing.
LONG groupStep(Link* link, uint32_t handle, uint8_t which) {
    Held h;
    pathOf(link, handle, &h.root, &h.path);
    h.op = which;
    if (which == mvwire::kBegin) {
        if (link->depth++ == 0) {
            link->held3.clear();
            link->checks.clear();
            link->checked.clear();
            link->created.clear();
            link->structural = false;
            link->broken = ERROR_SUCCESS;
        }
        link->held3.push_back(std::move(h));
        return ERROR_SUCCESS;
    }
    if (link->depth == 0)
        return ERROR_INVALID_FUNCTION;
    if (--link->depth > 0) {
        link->held3.push_back(std::move(h));
        return ERROR_SUCCESS;
    }
    LONG rc = ERROR_SUCCESS;
    if (which == mvwire::kCommit) {
        link->held3.push_back(std::move(h));
        std::string answer;
        rc = sendGroup(link, nullptr, &answer);
    }
    endGroup(link);
    return rc;
}

LONG transaction(Link* link, uint32_t handle, uint8_t which) {
    Turn turn(link, true);
    if (link->version >= 3 && (turn.failed() == ERROR_SUCCESS || link->depth > 0)) {
        if (turn.failed() != ERROR_SUCCESS && which != mvwire::kBegin) {
            // The link is down at the group's end: the group is not made.
            groupStep(link, handle, mvwire::kRollback);
            return which == mvwire::kRollback ? ERROR_SUCCESS : turn.failed();
        }
        if (turn.failed() == ERROR_SUCCESS)
            return groupStep(link, handle, which);
    }
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    ++link->generation;
    LONG rc = ERROR_SUCCESS;
    if (which == mvwire::kBegin) {
        if (link->depth > 0 && link->broken != ERROR_SUCCESS) {
            ++link->depth;
            return ERROR_SUCCESS;
        }
        if (link->depth == 0 && link->version == 2 && !link->lost) {
            link->holding = true;
            link->held.clear();
            link->broken = ERROR_SUCCESS;
        }
    } else if (link->depth > 0 && link->broken != ERROR_SUCCESS) {
        // The group already ended on the other side.
        rc = --link->depth == 0 ? link->broken : ERROR_SUCCESS;
        if (link->depth == 0) {
            link->broken = ERROR_SUCCESS;
            link->farGroup = false;
        }
        return which == mvwire::kRollback ? ERROR_SUCCESS : rc;
    }
    uint32_t real = 0;
    rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Writer request = op(static_cast<mvwire::Op>(which), real);
    if (link->holding) {
        link->held.push_back(request.body());
        link->depth += which == mvwire::kBegin ? 1 : -1;
        if (link->depth > 0)
            return ERROR_SUCCESS;
        LONG sent = sendHeld(link); // the whole group, applied at once there
        link->farGroup = false;
        return sent;
    }
    std::string answer;
    rc = exchange(link, request, &answer);
    if (which == mvwire::kBegin && rc == ERROR_SUCCESS) {
        ++link->depth;
        link->farGroup = true; // the first version opens it over there
    } else if (which != mvwire::kBegin && rc != ERROR_INVALID_FUNCTION && link->depth > 0) {
        --link->depth;
    }
    if (link->depth == 0) {
        link->broken = ERROR_SUCCESS;
        link->farGroup = false;
    }
    return rc;
}

} // namespace mvremote
