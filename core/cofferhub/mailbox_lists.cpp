// The process's copies of whole mailbox enumerations, kept under the hive's
// change token: a page listing a domain of thousands of mailboxes reads the
// copy instead of opening every mailbox key again.
#include <mutex>
#include <unordered_map>

#include "cofferhub_internal.h"

namespace cofferhub {
namespace {

// A bound, not a policy: past this many domains the copies start again.
constexpr size_t kMaxLists = 256;

struct ListKey {
    uint64_t Hive;
    int64_t Key;
    bool operator==(const ListKey&) const = default;
};

struct ListKeyHash {
    size_t operator()(const ListKey& k) const {
        return std::hash<uint64_t>()(k.Hive) ^ (std::hash<int64_t>()(k.Key) * 31);
    }
};

struct Lists {
    std::mutex Lock;
    std::unordered_map<ListKey, std::shared_ptr<const MailboxList>, ListKeyHash> Kept;
};
// Never destroyed: enumerations may run while the process exits.
Lists* g_lists = new Lists;

} // namespace

std::shared_ptr<const MailboxList> findMailboxList(const MvRegChangeToken& token) {
    std::lock_guard guard(g_lists->Lock);
    auto found = g_lists->Kept.find(ListKey{token.Hive, token.Key});
    if (found == g_lists->Kept.end() || !MvRegSameChangeToken(&found->second->Token, &token))
        return nullptr;
    return found->second;
}

void keepMailboxList(std::shared_ptr<const MailboxList> list) {
    std::lock_guard guard(g_lists->Lock);
    if (g_lists->Kept.size() >= kMaxLists)
        g_lists->Kept.clear();
    ListKey key{list->Token.Hive, list->Token.Key};
    g_lists->Kept[key] = std::move(list);
}

} // namespace cofferhub
