// One press's writes: the hive group in one transaction, then the rest.
#include "admin/helmpanes/model/press.h"

#include "platform/boundary.h"

namespace helmpanes {

// Runs queued writes in two stages: the hive group inside a transaction, then the outside writes
// one by one, which start only once the group has committed. Each queue gives up its writes as
// they become final, so a Press that failed can be run again without repeating what landed.
// RunAsOnePress wraps a single callback in the same machinery and reports through the last error
// instead of out parameters.
bool Press::run(ServerHandle* server, std::string* failure, DWORD* error) {
    auto failed = [&](const std::string& text, DWORD code) {
        *failure = text;
        *error = code;
        return false;
    };
    if (!hive_.empty()) {
        // A group on another machine whose reads changed there meanwhile
        // runs again, its writes reading afresh.
        const Write* broke = nullptr;
        DWORD code = ERROR_SUCCESS;
        LONG rc = mv::retryChange([&]() -> LONG {
            // Cleared for each attempt, or a failure from an earlier attempt would be reported
            // after a rerun that committed.
            broke = nullptr;
            mv::HiveTransaction transaction(GetMainProductKey(server));
            if (LONG begun = transaction.begin(); begun != ERROR_SUCCESS) {
                broke = &hive_.front();
                code = static_cast<DWORD>(begun);
                return begun;
            }
            for (const Write& write : hive_)
                if (!write.write()) {
                    // Read before the rollback, which may set a last error of its own.
                    code = GetLastError();
                    transaction.rollback();
                    broke = &write;
                    return code == ERROR_SUCCESS ? ERROR_GEN_FAILURE : static_cast<LONG>(code);
                }
            return transaction.commit();
        });
        if (broke != nullptr)
            return failed(broke->failure, code);
        if (rc != ERROR_SUCCESS) {
            // None of the group landed (a remote group's writes all travel
            // at its commit): every write is named, once each.
            std::string all;
            // The newlines around both texts make the search match whole lines, so "Name" is still
            // added after "Name list".
            for (const Write& write : hive_)
                if (!write.failure.empty() &&
                    ("\n" + all + "\n").find("\n" + write.failure + "\n") == std::string::npos)
                    all += (all.empty() ? "" : "\n") + write.failure;
            return failed(all, static_cast<DWORD>(rc));
        }
        for (const Write& write : hive_)
            if (write.landed)
                write.landed();
        hive_.clear();
    }
    for (size_t i = 0; i < outside_.size(); ++i) {
        if (!outside_[i].write()) {
            DWORD code = GetLastError();
            // Drops the writes that landed, which leaves the failing one in front for the next
            // line and for a later run.
            outside_.erase(outside_.begin(), outside_.begin() + static_cast<long>(i));
            return failed(outside_.front().failure, code);
        }
        if (outside_[i].landed)
            outside_[i].landed();
    }
    outside_.clear();
    return true;
}

bool RunAsOnePress(ServerHandle* server, const std::function<bool()>& writes) {
    if (GetMainProductKey(server) == nullptr) {
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    Press press;
    press.add({[&writes] {
                   if (writes())
                       return true;
                   // run passes on the code as the callback left it, so a zero is replaced here to
                   // keep false paired with an error.
                   if (GetLastError() == ERROR_SUCCESS)
                       SetLastError(ERROR_GEN_FAILURE);
                   return false;
               },
               {},
               {}});
    std::string failure;
    DWORD error = 0;
    if (press.run(server, &failure, &error))
        return true;
    SetLastError(error);
    return false;
}

} // namespace helmpanes
