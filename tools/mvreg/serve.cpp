// The serving side of the remote registry: one session over standard input and output.
#include "tools/mvreg/serve.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

class Session {
  public:
    ~Session() {
        giveUpGroup();
        for (auto& [id, key] : keys_)
            RegCloseKey(key);
    }

    // True while a change group is open here (its hive's writers wait).
    bool inGroup() const { return !groupKeys_.empty(); }

    // Rolls back every level of an open change group.
    void giveUpGroup() {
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
        if (op == mvwire::kSeal || op == mvwire::kUnseal)
            return seal(op == mvwire::kSeal, r, out);
        if (op == mvwire::kGroup)
            return group(r, out);
        if (op == mvwire::kMachineFacts)
            return machineFacts(r, out);
        if (op == mvwire::kDestroyMailboxAside)
            return destroyMailboxAside(r, out);
        uint32_t id = r.u32();
        if (!r.ok())
            return false;
        HKEY key = lookup(id);
        switch (op) {
        case mvwire::kOpen: {
            std::string path(r.text(kMaxPath));
            uint8_t create = r.u8();
            uint32_t access = r.u32();
            if (!done(r))
                return false;
            HKEY opened = nullptr;
            DWORD disposition = 0;
            LONG rc = key == nullptr                         ? ERROR_INVALID_HANDLE
                      : keys_.size() >= mvwire::kMaxOpenKeys ? ERROR_TOO_MANY_OPEN_FILES
                      : create != 0 ? RegCreateKeyEx(key, path.c_str(), 0, nullptr, 0, access,
                                                     nullptr, &opened, &disposition)
                                    : RegOpenKeyEx(key, path.c_str(), 0, access, &opened);
            if (rc == ERROR_SUCCESS && create == 0)
                disposition = REG_OPENED_EXISTING_KEY;
            out->u32(static_cast<uint32_t>(rc));
            if (rc == ERROR_SUCCESS) {
                uint32_t handle = next_++;
                keys_[handle] = opened;
                out->u32(handle).u32(disposition);
            }
            return true;
        }
        case mvwire::kClose: {
            if (!done(r))
                return false;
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
            if (rc == ERROR_SUCCESS)
                out->u32(type).text(data);
            return true;
        }
        case mvwire::kSet: {
            std::string name(r.text(MV_REG_MAX_VALUE_NAME));
            uint32_t type = r.u32();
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
            LONG rc = key == nullptr              ? ERROR_INVALID_HANDLE
                      : op == mvwire::kDeleteTree ? RegDeleteTree(key, path.c_str())
                                                  : RegDeleteKey(key, path.c_str());
            return answer(out, rc);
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
                enumerateWithValues(key, first, out);
            else
                enumerate(key, first, op == mvwire::kEnumValues, out);
            return true;
        }
        case mvwire::kInfo: {
            if (!done(r))
                return false;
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
    static bool done(const Reader& r) { return r.ok() && r.atEnd(); }

    // Begin, commit or rollback, keeping a handle of each open level so that
    // a stalled group can be rolled back whatever the client closed since.
    LONG transaction(HKEY key, uint8_t op) {
        if (op == mvwire::kBegin) {
            HKEY level = nullptr;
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
        if (rc != ERROR_INVALID_FUNCTION && !groupKeys_.empty()) {
            RegCloseKey(groupKeys_.back());
            groupKeys_.pop_back();
        }
        return rc;
    }

    // A whole change group: its requests in order, answered by one code. A
    // failed write (a missing value's delete aside) rolls back every open
    // level; the closes after it still run.
    bool group(Reader& r, Writer* out) {
        uint32_t id = r.u32();
        uint32_t count = r.u32();
        if (!r.ok() || id != 0 || count > mvwire::kMaxGroupRequests)
            return false;
        LONG first = ERROR_SUCCESS;
        for (uint32_t i = 0; i < count; ++i) {
            std::string_view request = r.text(mvwire::kMaxFrame);
            Reader peek(request);
            uint8_t op = peek.u8();
            bool allowed = op == mvwire::kBegin || op == mvwire::kCommit ||
                           op == mvwire::kRollback || op == mvwire::kSet ||
                           op == mvwire::kDeleteValue || op == mvwire::kClose;
            if (!r.ok() || !allowed)
                return false;
            if (first != ERROR_SUCCESS && op != mvwire::kClose) {
                if (!peek.ok())
                    return false;
                continue;
            }
            Writer answerOf;
            if (!handle(request, &answerOf))
                return false;
            Reader code(answerOf.body());
            LONG rc = static_cast<LONG>(code.u32());
            bool failed =
                (op == mvwire::kSet && rc != ERROR_SUCCESS) ||
                (op == mvwire::kDeleteValue && rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) ||
                ((op == mvwire::kCommit || op == mvwire::kBegin) && rc != ERROR_SUCCESS);
            if (failed) {
                first = rc;
                giveUpGroup();
            }
        }
        if (!done(r))
            return false;
        return answer(out, first);
    }

    static bool answer(Writer* out, LONG rc) {
        out->u32(static_cast<uint32_t>(rc));
        return true;
    }

    HKEY lookup(uint32_t id) {
        if (id == mvwire::kRootLocalMachine)
            return HKEY_LOCAL_MACHINE;
        if (id == mvwire::kRootCurrentUser)
            return HKEY_CURRENT_USER;
        auto found = keys_.find(id);
        return found != keys_.end() ? found->second : nullptr;
    }

    static LONG query(HKEY key, const std::string& name, DWORD* type, std::string* data) {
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
                data.resize(rc == ERROR_SUCCESS ? size : data.size());
            }
            if (rc != ERROR_SUCCESS)
                break;
            size_t entry = length + (values ? data.size() + 8 : 4);
            if (count > 0 && entries.body().size() + entry > mvwire::kBatchBytes)
                break;
            entries.text(std::string_view(name, length));
            if (values)
                entries.u32(type).text(data);
            ++count;
            if (values && entries.body().size() > mvwire::kBatchBytes)
                break;
        }
        if (count == 0) {
            out->u32(static_cast<uint32_t>(rc));
            return;
        }
        out->u32(ERROR_SUCCESS).u32(count);
        out->raw(entries.body());
    }

    // A batch of subkeys from `first`, each with its values when they are
    // small, so that a listing reads them without a request per subkey.
    static void enumerateWithValues(HKEY key, uint32_t first, Writer* out) {
        Writer entries;
        uint32_t count = 0;
        LONG rc = ERROR_SUCCESS;
        std::string data;
        for (DWORD i = first; count < mvwire::kBatchEntries; ++i) {
            char name[MV_REG_MAX_KEY_NAME + 1];
            DWORD length = sizeof name;
            rc = RegEnumKeyEx(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS)
                break;
            Writer values;
            uint32_t valueCount = 0;
            bool whole = false;
            HKEY sub = nullptr;
            if (RegOpenKeyEx(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
                for (DWORD v = 0;; ++v) {
                    char valueName[MV_REG_MAX_VALUE_NAME + 1];
                    DWORD nameLength = sizeof valueName;
                    DWORD type = 0;
                    DWORD size = static_cast<DWORD>(data.size());
                    LONG vrc = RegEnumValue(sub, v, valueName, &nameLength, nullptr, &type,
                                            reinterpret_cast<BYTE*>(data.data()), &size);
                    if (vrc == ERROR_MORE_DATA && size <= mvwire::kSnapshotBytes) {
                        data.resize(size);
                        nameLength = sizeof valueName;
                        vrc = RegEnumValue(sub, v, valueName, &nameLength, nullptr, &type,
                                           reinterpret_cast<BYTE*>(data.data()), &size);
                    }
                    if (vrc == ERROR_NO_MORE_ITEMS) {
                        whole = true;
                        break;
                    }
                    if (vrc != ERROR_SUCCESS ||
                        values.body().size() + nameLength + size + 12 > mvwire::kSnapshotBytes)
                        break;
                    values.text(std::string_view(valueName, nameLength))
                        .u32(type)
                        .text(std::string_view(data.data(), size));
                    ++valueCount;
                }
                RegCloseKey(sub);
            }
            size_t entry = length + 9 + (whole ? values.body().size() : 0);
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

    static bool seal(bool sealing, Reader& r, Writer* out) {
        std::string in(r.text(kMaxSecret));
        if (!done(r))
            return false;
        std::string result(sealing ? BK_SCRAMBLED_PASSWORD_SIZE(in.size()) : in.size() + 1, '\0');
        BOOL ok =
            sealing
                ? ScramblePassword(in.c_str(), result.data(), static_cast<DWORD>(result.size()))
                : UnscramblePassword(in.c_str(), result.data(), static_cast<DWORD>(result.size()));
        if (!ok) {
            DWORD error = GetLastError();
            return answer(out,
                          error != ERROR_SUCCESS ? static_cast<LONG>(error) : ERROR_INVALID_DATA);
        }
        result.resize(std::char_traits<char>::length(result.c_str()));
        out->u32(ERROR_SUCCESS).text(result);
        return true;
    }

    // What only this machine knows: its root, mail name, host name and name servers.
    static bool machineFacts(Reader& r, Writer* out) {
        r.u32();
        if (!done(r))
            return false;
        std::string mailName;
        if (FILE* file = std::fopen("/etc/mailname", "re")) {
            char line[kMaxMailNameLine] = "";
            if (std::fgets(line, sizeof line, file) != nullptr)
                mailName.assign(line, std::strcspn(line, "\r\n"));
            std::fclose(file);
        }
        char host[MV_DOMAIN_NAME_SIZE] = "";
        DWORD length = sizeof host;
        if (!GetTcpipDomainName(HKEY_LOCAL_MACHINE, host, &length))
            host[0] = '\0';
        char servers[4096] = "";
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
        if (!done(r) || check > 1)
            return false;
        if (DestroyMailboxForOtherMachine(domain.c_str(), name.c_str(), reason,
                                          check != 0 ? TRUE : FALSE))
            return answer(out, ERROR_SUCCESS);
        DWORD error = GetLastError();
        return answer(out, error != ERROR_SUCCESS ? static_cast<LONG>(error) : ERROR_GEN_FAILURE);
    }

    std::unordered_map<uint32_t, HKEY> keys_;
    std::vector<HKEY> groupKeys_; // one per open level of a change group
    uint32_t next_ = mvwire::kRootCurrentUser + 1;
};

// How long an open change group waits for its next request before it is
// rolled back: MERVANE_REMOTE_GROUP_SECONDS, else 5 seconds. The hive's other
// writers (the mail path among them) wait no longer than that.
int groupWaitMs() {
    const char* env = std::getenv("MERVANE_REMOTE_GROUP_SECONDS");
    long seconds = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return seconds > 0 && seconds <= 3600 ? static_cast<int>(seconds * 1000) : 5000;
}

} // namespace

int ServeRegistry(int in, int out) {
    Session session;
    if (!mvwire::writeFrame(out, mvwire::kWireGreeting))
        return 1;
    const int groupWait = groupWaitMs();
    std::string request;
    for (;;) {
        int got =
            mvwire::readFrame(in, &request, mvwire::kMaxFrame, session.inGroup() ? groupWait : -1);
        if (got == mvwire::kTimedOut) {
            session.giveUpGroup();
            std::fprintf(stderr, "mvreg: a change group stalled and was rolled back\n");
            return 1;
        }
        if (got == 0)
            return 0;
        Writer answer;
        if (got < 0 || !session.handle(request, &answer)) {
            std::fprintf(stderr, "mvreg: a malformed request ended the session\n");
            return 1;
        }
        if (!mvwire::writeFrame(out, answer.body()))
            return 1;
    }
}
