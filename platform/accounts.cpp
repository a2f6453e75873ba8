// Accounts on NSS and PAM: user and group lookups, member lists, logons, password and full-name
// changes.
#include "platform/accounts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <security/pam_appl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// Looks users and groups up through NSS, runs logons and password changes through PAM, and hands
// full-name changes to a child process. The reentrant lookups each use their own buffer and take
// no lock; enumerations and PAM transactions each hold a process-wide mutex for their whole run.
// The uid range is read once and decides which passwd entries count as user accounts. Every PAM
// call goes through a transaction object whose callback answers prompts from a Conversation on the
// caller's stack, so the Conversation must outlive the transaction. Results are copied into
// strings before the buffers behind them go away.
extern char** environ;

namespace mv::accounts {
namespace {

constexpr uid_t kDefaultUidMin = 1000;
constexpr uid_t kDefaultUidMax = 60000;

// getpwent and getgrent share hidden state: one enumeration at a time.
std::mutex g_enumerationLock;
// PAM modules need not be thread-safe: one transaction at a time.
std::mutex g_pamLock;

struct UidRange {
    uid_t min = kDefaultUidMin;
    uid_t max = kDefaultUidMax;
};

// Each bound keeps its default unless a line sets it, and a later line for the same key wins. A
// commented line such as "# UID_MIN 500" yields the key "#" and no number, so it is skipped.
UidRange readUidRange() {
    UidRange range;
    FILE* file = fopen("/etc/login.defs", "re");
    if (!file)
        return range;
    char line[512];
    while (fgets(line, sizeof line, file)) {
        // The scan's width of 63 leaves room for the terminating NUL; change both together.
        char key[64];
        unsigned long value;
        if (sscanf(line, " %63s %lu", key, &value) != 2)
            continue;
        if (strcmp(key, "UID_MIN") == 0)
            range.min = static_cast<uid_t>(value);
        else if (strcmp(key, "UID_MAX") == 0)
            range.max = static_cast<uid_t>(value);
    }
    fclose(file);
    return range;
}

// The static is initialised once, thread-safely, on first use, so later edits to the file take
// effect only after a restart.
const UidRange& uidRange() {
    static const UidRange range = readUidRange();
    return range;
}

// Both bounds are inclusive: with the defaults 1000 and 60000 qualify, 999 and 60001 do not.
bool isUserAccount(const passwd& pw) {
    return pw.pw_uid >= uidRange().min && pw.pw_uid <= uidRange().max;
}

// "Full Name,Room 4" gives "Full Name"; a text without a comma is returned whole, and null gives
// an empty string.
std::string firstGecosField(const char* gecos) {
    if (!gecos)
        return {};
    const char* comma = strchr(gecos, ',');
    return comma ? std::string(gecos, comma) : std::string(gecos);
}

// Copies the strings, since pw points into a buffer the caller is about to drop or reuse. The
// initialisers follow the field order of UserAccount.
UserAccount fromPasswd(const passwd& pw) {
    return {pw.pw_name, pw.pw_uid, pw.pw_gid, firstGecosField(pw.pw_gecos)};
}

// getpwnam_r with a buffer that grows; 0 with found false when there is none.
int findPasswd(const std::string& name, UserAccount& out, bool& found, bool& user) {
    std::vector<char> buffer(1024);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        const int rc = getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result);
        // ERANGE means the entry did not fit. The buffer doubles from 1 KiB up to 1 MiB; if that
        // is still too small, ERANGE is returned as an error, so the loop ends.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Some NSS modules answer "not found" with ENOENT or ESRCH.
        if (rc == ENOENT || rc == ESRCH || (rc == 0 && !result)) {
            found = false;
            return 0;
        }
        if (rc != 0)
            return rc;
        found = true;
        // System entries are also reported as found and copied to out; callers must check user as
        // well. Neither is written when nothing is found.
        user = isUserAccount(pw);
        out = fromPasswd(pw);
        return 0;
    }
}

// Works like findPasswd, but starts at 4 KiB and may grow to 4 MiB, because the whole member list
// has to fit in the buffer too.
int findGroup(const std::string& name, GroupAccount& out, bool& found) {
    std::vector<char> buffer(4096);
    for (;;) {
        group gr{};
        group* result = nullptr;
        const int rc = getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 22)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == ENOENT || rc == ESRCH || (rc == 0 && !result)) {
            found = false;
            return 0;
        }
        if (rc != 0)
            return rc;
        found = true;
        out.name = gr.gr_name;
        out.gid = gr.gr_gid;
        out.members.clear();
        for (char** m = gr.gr_mem; m && *m; ++m)
            out.members.emplace_back(*m);
        return 0;
    }
}

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 0x7F may be as plain char.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- PAM -----------------------------------------------------------------

struct Conversation {
    // These pointers borrow the caller's strings and own nothing. When password is set, the other
    // two are never consulted.
    const std::string* password = nullptr;    // logon: every prompt
    const std::string* oldPassword = nullptr; // change: prompts without "new"
    const std::string* newPassword = nullptr; // change: prompts with "new"
    bool oldRefused = false;                  // an old password was asked and none is known
};

// Matches "New password:" and "Retype new password:" alike; a null prompt counts as not asking for
// a new password.
bool mentionsNew(const char* prompt) {
    return prompt && strcasestr(prompt, "new") != nullptr;
}

// PAM calls this from inside the pam_* functions, with data being the Conversation given to
// pam_start. On success the reply array and its strings belong to the PAM side, which releases
// them with free, hence calloc and strdup rather than new.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* c = static_cast<Conversation*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    // Zeroed memory leaves a null resp for messages that need no answer, and lets the cleanup
    // below tell filled entries from empty ones.
    auto* replies =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON)
            continue; // information and error texts need no answer
        const std::string* answer = c->password;
        if (!answer) {
            // In a password change only the prompt's text tells which password is wanted: "Current
            // password:" gets the old one, "New password:" the new one.
            answer = mentionsNew(messages[i]->msg) ? c->newPassword : c->oldPassword;
            if (!answer || answer->empty()) {
                c->oldRefused = true;
                answer = nullptr;
            }
        }
        if (!answer) {
            // Only entries before i can hold answers. explicit_bzero is used because a plain
            // memset just before free may be optimised away.
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp) {
                    explicit_bzero(replies[j].resp, strlen(replies[j].resp));
                    free(replies[j].resp);
                }
            }
            free(replies);
            return PAM_CONV_ERR;
        }
        replies[i].resp = strdup(answer->c_str());
        if (!replies[i].resp) {
            free(replies);
            return PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// Services delay failed replies themselves; a module's own delay would hold a worker.
void noDelay(int, unsigned, void*) {}

// A wrong password and an unknown user give the same code, so a caller cannot tell from it which
// names exist.
DWORD fromPam(int rc) {
    switch (rc) {
    case PAM_SUCCESS:
        return ERROR_SUCCESS;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
        return ERROR_LOGON_FAILURE;
    case PAM_ACCT_EXPIRED:
        return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
        return ERROR_PASSWORD_EXPIRED;
    case PAM_PERM_DENIED:
        return ERROR_ACCOUNT_RESTRICTION;
    case PAM_AUTHINFO_UNAVAIL:
        return ERROR_NO_LOGON_SERVERS;
    default:
        return ERROR_INTERNAL_ERROR;
    }
}

// Owns one PAM handle from pam_start to pam_end. Each PAM result should pass through run, because
// pam_end hands the last status to the modules' cleanup. Copying is deleted, as two owners would
// end the same handle twice.
class PamTransaction {
  public:
    PamTransaction(const std::string& service, const std::string& account, Conversation& c) {
        conv_.conv = converse;
        conv_.appdata_ptr = &c;
        status_ = pam_start(service.c_str(), account.c_str(), &conv_, &handle_);
        if (status_ == PAM_SUCCESS) {
            void (*delay)(int, unsigned, void*) = noDelay;
            // PAM calls the function stored under this item instead of sleeping after a failure.
            pam_set_item(handle_, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay));
        }
    }
    ~PamTransaction() {
        if (handle_)
            pam_end(handle_, status_);
    }
    PamTransaction(const PamTransaction&) = delete;
    PamTransaction& operator=(const PamTransaction&) = delete;
    int run(int rc) { return status_ = rc; }
    pam_handle_t* handle() const { return handle_; }
    int status() const { return status_; }

  private:
    pam_conv conv_{};
    pam_handle_t* handle_ = nullptr;
    int status_ = PAM_SYSTEM_ERR;
};

} // namespace

// Tries the exact name, then its lower-case form, so "Sales" can find the user "sales". Use out
// only on ERROR_SUCCESS: it is also filled when the name belongs to a system entry.
DWORD LookupUser(const std::string& name, UserAccount& out) {
    if (name.empty())
        return ERROR_NONE_MAPPED;
    bool found = false, user = false;
    if (int rc = findPasswd(name, out, found, user))
        return Win32FromErrno(rc);
    if (!found) {
        const std::string folded = lower(name);
        if (folded != name) {
            if (int rc = findPasswd(folded, out, found, user))
                return Win32FromErrno(rc);
        }
    }
    if (found)
        return user ? ERROR_SUCCESS : ERROR_NO_SUCH_USER;
    GroupAccount group;
    bool isGroup = false;
    // The group lookup only chooses the error code, and uses the name as given, not lowered.
    if (int rc = findGroup(name, group, isGroup))
        return Win32FromErrno(rc);
    return isGroup ? ERROR_NO_SUCH_USER : ERROR_NONE_MAPPED;
}

DWORD LookupGroup(const std::string& name, GroupAccount& out) {
    bool found = false;
    if (int rc = findGroup(name, out, found))
        return Win32FromErrno(rc);
    return found ? ERROR_SUCCESS : NERR_GroupNotFound;
}

DWORD ListUsers(std::vector<UserAccount>& out) {
    out.clear();
    std::lock_guard lock(g_enumerationLock);
    // getpwent returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared beforehand.
    errno = 0;
    setpwent();
    while (passwd* pw = getpwent()) {
        if (isUserAccount(*pw))
            out.push_back(fromPasswd(*pw));
    }
    // Saved at once, because endpwent may change errno.
    const int rc = errno;
    endpwent();
    // ENOENT (and ESRCH) only say the database ended.
    return rc == 0 || rc == ENOENT || rc == ESRCH ? ERROR_SUCCESS : Win32FromErrno(rc);
}

// Takes the same lock as ListUsers but does not filter: system groups are listed too.
DWORD ListGroups(std::vector<std::string>& out) {
    out.clear();
    std::lock_guard lock(g_enumerationLock);
    errno = 0;
    setgrent();
    while (group* gr = getgrent())
        out.emplace_back(gr->gr_name);
    const int rc = errno;
    endgrent();
    return rc == 0 || rc == ENOENT || rc == ESRCH ? ERROR_SUCCESS : Win32FromErrno(rc);
}

DWORD ListGroupMembers(const std::string& name, std::vector<std::string>& out) {
    out.clear();
    GroupAccount group;
    if (DWORD rc = LookupGroup(name, group))
        return rc;
    auto add = [&](const std::string& member) {
        if (std::find(out.begin(), out.end(), member) == out.end())
            out.push_back(member);
    };
    for (const std::string& member : group.members) {
        UserAccount user;
        bool found = false, isUser = false;
        // Listed names that resolve to no user account, such as root, are left out.
        if (findPasswd(member, user, found, isUser) == 0 && found && isUser)
            add(user.name);
    }
    std::vector<UserAccount> users;
    // Users are often not listed in their primary group's entry, so a second pass matches by gid.
    // ListUsers takes the enumeration lock itself; holding it here would deadlock.
    if (DWORD rc = ListUsers(users))
        return rc;
    for (const UserAccount& user : users)
        if (user.gid == group.gid)
            add(user.name);
    return ERROR_SUCCESS;
}

DWORD CheckGroupMember(const std::string& userName, const std::string& groupName) {
    UserAccount user;
    const DWORD found = LookupUser(userName, user);
    if (found == ERROR_NONE_MAPPED || found == ERROR_NO_SUCH_USER)
        return NERR_UserNotFound;
    if (found != ERROR_SUCCESS)
        return found;
    GroupAccount group;
    if (DWORD rc = LookupGroup(groupName, group))
        return rc;
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        // Uses the name found by LookupUser, which may be the lower-case form of userName. When
        // the array is too short the call returns -1 and puts the needed size in count: with 100
        // groups the first try with 64 fails, and the second with 100 succeeds.
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        // Without a larger count a retry would repeat the same call for ever.
        if (count <= static_cast<int>(groups.size()))
            return ERROR_INTERNAL_ERROR;
        groups.resize(static_cast<size_t>(count));
    }
    // Membership is decided by gid, so group names that share a gid are equivalent here.
    return std::find(groups.begin(), groups.end(), group.gid) != groups.end() ? ERROR_SUCCESS
                                                                              : NERR_UserNotInGroup;
}

DWORD Logon(const std::string& service, const std::string& account, const std::string& password) {
    // pam_unix's nullok would let an account without password in with "".
    if (password.empty())
        return ERROR_LOGON_FAILURE;
    Conversation c;
    c.password = &password;
    // Declared before the transaction, so it is released after it and pam_end still runs under the
    // lock.
    std::lock_guard lock(g_pamLock);
    PamTransaction pam(service, account, c);
    if (pam.status() != PAM_SUCCESS)
        return ERROR_INTERNAL_ERROR;
    if (pam.run(pam_authenticate(pam.handle(), PAM_DISALLOW_NULL_AUTHTOK)) != PAM_SUCCESS)
        return fromPam(pam.status());
    // A correct password is not enough: this step reports expired accounts, passwords that must be
    // changed and denied access.
    return fromPam(pam.run(pam_acct_mgmt(pam.handle(), PAM_DISALLOW_NULL_AUTHTOK)));
}

DWORD ChangePassword(const std::string& service, const std::string& account,
                     const std::string& oldPassword, const std::string& newPassword) {
    Conversation c;
    c.oldPassword = &oldPassword;
    c.newPassword = &newPassword;
    std::lock_guard lock(g_pamLock);
    PamTransaction pam(service, account, c);
    if (pam.status() != PAM_SUCCESS)
        return ERROR_INTERNAL_ERROR;
    // Flags 0 asks for a change in any case, not only when the password has expired.
    const int rc = pam.run(pam_chauthtok(pam.handle(), 0));
    if (rc == PAM_SUCCESS)
        return ERROR_SUCCESS;
    // Tested before rc, since modules may report a failed conversation under various codes.
    if (c.oldRefused)
        return ERROR_ACCESS_DENIED;
    switch (rc) {
    case PAM_AUTHTOK_ERR:
    case PAM_AUTHTOK_LOCK_BUSY:
    case PAM_TRY_AGAIN:
        return ERROR_PASSWORD_RESTRICTION;
    case PAM_AUTHTOK_RECOVERY_ERR:
        return ERROR_LOGON_FAILURE;
    default:
        return fromPam(rc);
    }
}

DWORD SetFullName(const std::string& account, const std::string& fullName) {
    // A comma separates GECOS fields, a colon separates passwd fields, and a newline would end the
    // record.
    for (unsigned char ch : fullName)
        if (ch == ',' || ch == ':' || ch < 0x20 || ch == 0x7F)
            return ERROR_INVALID_PARAMETER;
    // usermod -c replaces the whole GECOS: keep the fields after the name.
    std::vector<char> buffer(4096);
    passwd pw{};
    passwd* result = nullptr;
    std::string gecos = fullName;
    if (getpwnam_r(account.c_str(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_gecos) {
        // With "Old Name,Room 4" stored and "New Name" given, gecos becomes "New Name,Room 4".
        if (const char* comma = strchr(result->pw_gecos, ','))
            gecos += comma;
    }
    std::vector<std::string> args = {"/usr/sbin/usermod"};
    if (const char* prefix = getenv("MERVANE_ACCOUNTS_PREFIX"); prefix && *prefix) {
        args.push_back("--prefix");
        args.push_back(prefix);
    }
    // The "--" ends the options, so an account name starting with "-" is not read as one.
    args.insert(args.end(), {"-c", gecos, "--", account});
    // The pointers refer into args, which must not change from here until the spawn. The list ends
    // with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets /dev/null for its standard streams, so it cannot wait for input or write into
    // the host's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and argv[0] is an absolute path, so PATH plays
    // no part.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return ERROR_ACCESS_DENIED;
    int status = 0;
    // Waiting also reaps the child; a signal that interrupts the wait only causes another try.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return ERROR_ACCESS_DENIED;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ERROR_SUCCESS;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 6) // usermod: no such user
        return NERR_UserNotFound;
    return ERROR_ACCESS_DENIED;
}

bool ValidServiceName(const std::string& service) {
    // Refusing a leading dot also rules out "." and "..".
    if (service.empty() || service[0] == '.' || service.size() > 255)
        return false;
    // The limit 0x21 refuses the space (0x20) along with the control characters; bytes from 0x80
    // up are accepted.
    for (unsigned char ch : service)
        if (ch == '/' || ch == '\\' || ch < 0x21 || ch == 0x7F)
            return false;
    return true;
}

void LogRefusedService(const std::string& service) {
    std::string shown;
    // At most 64 bytes are shown, with control characters as "?", so a newline in the configured
    // name cannot split the log entry.
    for (unsigned char ch : service.substr(0, 64))
        shown += ch < 0x20 || ch == 0x7F ? '?' : static_cast<char>(ch);
    syslog(LOG_MAIL | LOG_WARNING,
           "mervane: PamService \"%s\" is not a plain service name; logons refused", shown.c_str());
}

} // namespace mv::accounts
