// One press's writes: the hive group in one transaction, then the rest.
#include "admin/helmpanes/model/press.h"

#include "platform/boundary.h"

namespace helmpanes {

bool Press::run(ServerHandle* server, std::string* failure, DWORD* error) {
    auto failed = [&](const std::string& text, DWORD code) {
        *failure = text;
        *error = code;
        return false;
    };
    if (!hive_.empty()) {
        mv::HiveTransaction transaction(GetMainProductKey(server));
        if (LONG rc = transaction.begin(); rc != ERROR_SUCCESS)
            return failed(hive_.front().failure, static_cast<DWORD>(rc));
        for (const Write& write : hive_)
            if (!write.write()) {
                DWORD code = GetLastError();
                transaction.rollback();
                return failed(write.failure, code);
            }
        if (LONG rc = transaction.commit(); rc != ERROR_SUCCESS) {
            // None of the group landed (a remote group's writes all travel
            // at its commit): every write is named, once each.
            std::string all;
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
