// Cofferplug3Mailbox: existence and password questions to the RADIUS server, and their cache.
#include "plugins/mailbox/cofferplug3/mailbox.h"

#include <arpa/inet.h>
#include <sodium.h>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "basekit.h"
#include "cofferhub.h"
#include "core/regkey/registry_key.h"
#include "platform/boundary.h"

namespace cofferplug3 {
namespace {

using mv::fail;

// Answers whether a mailbox exists, which properties it has and whether a password is right, by
// asking a RADIUS server through Radwarden. A question runs through NewRequest, the wanted options
// and Send; ParseReply then turns the reply into the key flags, and SaveCache keeps them below the
// mailbox key. Open comes first: it sets the name, domain and mailbox key that the caches and
// ValidPassword use, and the flags GetProperty reports from. ValidPassword keeps a second cache,
// the last accepted password and its time, for when the server gives no answer. AutoCreate works
// from its parameters alone and keeps nothing of the reply.
constexpr size_t kMaxUserName = 63;
constexpr WORD kKeyValueSize = 20;  // a key name's answer
constexpr WORD kTextValueSize = 30; // "tv!userid", "tv!alias", "tv!tcp_rl_iuid"
constexpr DWORD kSealedPasswordSize = BK_SCRAMBLED_PASSWORD_SIZE(kCachedPasswordMax);
constexpr const char* kCachedPasswordValue = "QORMBInfo";
constexpr const char* kCachedPasswordTimeValue = "QORMBInfoTime";

bool isCatchall(const char* name) {
    return strcasecmp(name, "catchall") == 0;
}

// Only a stored 1 counts as held; a missing value, a failed read or another number gives false.
bool readFlag(CRegistryKey& key, const char* name) {
    DWORD value = 0;
    return key.QueryDWORDValue(name, value) && value == 1;
}

// Copies a text bounded by *length; *length becomes its length plus one and
// a cut copy answers ERROR_MORE_DATA.
BOOL answerText(const std::string& text, void* buffer, DWORD* length) {
    // The copy and the cut test both need the buffer size in *length, so they come before it is
    // overwritten with the size needed. A three-letter text and a buffer of 3 count as cut, and
    // *length becomes 4.
    CopyStringBounded(static_cast<char*>(buffer), text.c_str(), *length);
    bool cut = text.size() + 1 > *length;
    *length = static_cast<DWORD>(text.size() + 1);
    return cut ? fail(ERROR_MORE_DATA) : TRUE;
}

// How far a stored time may lie ahead of the clock and still count as now.
// Past it the clock was set back since, and the time tells no age.
constexpr uint64_t kClockSkewSeconds = 300;

// With now at 1000, a stamp of 1300 still counts as present and 1301 is ahead. The 64-bit types
// keep the addition from wrapping.
bool aheadOfClock(uint64_t stamp, uint64_t now) {
    return stamp > now + kClockSkewSeconds;
}

// Whether a password the server accepted at `accepted` (seconds since 1970)
// is still within the lifetime; a time ahead of the clock within the skew
// counts as now, one further ahead as expired.
bool withinLifetime(DWORD accepted, DWORD minutes) {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    // accepted >= now is tested before the subtraction, which would wrap for a stamp slightly
    // ahead of the clock. With 1440 minutes the limit is 86400 seconds: an age of 86399 is within
    // it, 86400 is not. A lifetime or a time of 0 never qualifies.
    return minutes != 0 && accepted != 0 && !aheadOfClock(accepted, now) &&
           (accepted >= now || now - accepted < uint64_t{minutes} * 60);
}

// Compares two passwords by their digests under a key made for the call, so
// the time taken tells nothing about where they differ.
bool samePassword(const std::string& cached, const char* given) {
    // Runs once, on the first call. sodium_init gives a negative value only on failure, and then
    // no password matches.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        return false;
    unsigned char key[crypto_auth_KEYBYTES];
    unsigned char tag[crypto_auth_BYTES];
    crypto_auth_keygen(key);
    crypto_auth(tag, reinterpret_cast<const unsigned char*>(cached.data()), cached.size(), key);
    bool same = crypto_auth_verify(tag, reinterpret_cast<const unsigned char*>(given),
                                   std::strlen(given), key) == 0;
    sodium_memzero(key, sizeof key);
    return same;
}

} // namespace

// Open and ValidPassword use config_ without loading it themselves, so the settings are loaded
// here.
Cofferplug3Mailbox::Cofferplug3Mailbox(ServerHandle* server) : server_(server) {
    LoadConfig();
}

// Opens a request without sending it. Both refusals leave a text for the mailbox manager and
// answer RADWARDEN_FAILED, which each caller turns into its own Win32 code. A null password asks
// about the user alone, as Open does.
WORD Cofferplug3Mailbox::NewRequest(const std::string& user, const char* password,
                                    Request& request) {
    // Tested before the check for an empty secret: one that could not be opened is empty as well,
    // so the other order would report a key file error as a missing setting.
    if (config_.secretError != ERROR_SUCCESS) {
        std::string text = "The RADIUS mailbox store cannot open its shared secret (QorSvrSecret): "
                           "error " +
                           std::to_string(config_.secretError) + ".";
        SetMailboxManagerErrorString(text.c_str());
        return RADWARDEN_FAILED;
    }
    if (!config_.secretConfigured()) {
        // A secret every installation shared would protect nothing: ask nobody.
        SetMailboxManagerErrorString("The RADIUS mailbox store is not configured: "
                                     "QorSvrSecret (the shared secret) is not set.");
        return RADWARDEN_FAILED;
    }
    const DWORD flags = config_.qorMode() ? RADWARDEN_FLAG_REAL_ONLY | RADWARDEN_FLAG_ALIAS
                                          : RADWARDEN_FLAG_STANDARD;
    return Radwarden_OpenRequest(user.substr(0, kMaxUserName).c_str(), password, 0,
                                 config_.sharedSecret.c_str(), flags, config_.nasIdentifier.c_str(),
                                 &request.handle);
}

WORD Cofferplug3Mailbox::Send(Request& request, DWORD& result) {
    // The setting is in host order and is swapped to network order, like the address. 0 stays 0
    // after the swap and so still selects the default port.
    const WORD port = htons(static_cast<WORD>(config_.serverPort));
    return Radwarden_SendRequest(request.handle, config_.serverAddress, port, config_.wait,
                                 &result);
}

// Belongs between NewRequest and Send, because the options name what the reply should report.
// ParseReply reads back these same names, so a key added here needs its counterpart there.
void Cofferplug3Mailbox::AddWorldgroupOptions(Request& request) {
    if (!config_.worldgroupMode())
        return;
    for (const std::string* option :
         {&config_.mailKey, &config_.mailCopyKey, &config_.pop3Key, &config_.imap4Key,
          &config_.notMailKey, &config_.rejectKey, &config_.deleteKey})
        Radwarden_AddOption(request.handle, option->c_str());
    for (const char* option : {"tv!tcp_rl_iuid", "tv!alias", "tv!userid"})
        Radwarden_AddOption(request.handle, option);
}

// An option that cannot be read, or whose value does not start with '1', counts as not held.
bool Cofferplug3Mailbox::KeyHeld(Request& request, const std::string& option) {
    char value[kKeyValueSize] = "";
    return Radwarden_GetOptionValue(request.handle, option.c_str(), value, sizeof value) ==
               RADWARDEN_OK &&
           value[0] == '1';
}

// An option that cannot be read and one with an empty value look alike to the caller; ParseReply's
// fallback between the two alias options rests on that.
std::string Cofferplug3Mailbox::OptionValue(Request& request, const char* option) {
    char value[kTextValueSize] = "";
    if (Radwarden_GetOptionValue(request.handle, option, value, sizeof value) != RADWARDEN_OK)
        return "";
    return value;
}

void Cofferplug3Mailbox::ParseReply(Request& request) {
    // Outside Worldgroup mode no key options were asked for, so LoadCache sets the fixed flags
    // instead.
    if (!config_.worldgroupMode()) {
        LoadCache();
        return;
    }
    hasMailKey_ = KeyHeld(request, config_.mailKey);
    hasNotMailKey_ = KeyHeld(request, config_.notMailKey);
    hasRejectKey_ = KeyHeld(request, config_.rejectKey);
    hasDeleteKey_ = KeyHeld(request, config_.deleteKey);
    hasMailCopyKey_ = KeyHeld(request, config_.mailCopyKey);
    hasPop3Key_ = KeyHeld(request, config_.pop3Key);
    hasImap4Key_ = KeyHeld(request, config_.imap4Key);
    wgUserId_ = OptionValue(request, "tv!userid");
    wgAlias_ = OptionValue(request, "tv!alias");
    if (wgAlias_.empty())
        wgAlias_ = OptionValue(request, "tv!tcp_rl_iuid");
    // Comes after the fallback because either option may have supplied the text. Left in place,
    // NO*ALIAS would pass aliasSet as a real alias and ForwardTo would name it as the target.
    if (strcasecmp(wgAlias_.c_str(), "NO*ALIAS") == 0)
        wgAlias_.clear();
    realAddress_ = name_ + "@" + WorldgroupHostOf(server_, config_, domain_);
}

// Lays the stored values over the members. If the cache key cannot be opened, the last check time
// and the Worldgroup flags keep what they had; if it opens but lacks a flag's value, that flag
// becomes false.
void Cofferplug3Mailbox::LoadCache() {
    CRegistryKey cache;
    if (mailboxKey_ != nullptr && cache.Open(mailboxKey_, kParametersKey, KEY_ALL_ACCESS)) {
        DWORD last = 0;
        if (cache.QueryDWORDValue("LastRadiusCheck", last))
            lastRadiusCheck_ = last;
        if (config_.worldgroupMode()) {
            hasMailKey_ = readFlag(cache, "HasQorMailKey");
            hasNotMailKey_ = readFlag(cache, "HasQorNotMailKey");
            hasRejectKey_ = readFlag(cache, "HasQORRejectKey");
            hasDeleteKey_ = readFlag(cache, "HasQORDeleteKey");
            hasMailCopyKey_ = readFlag(cache, "HasQorMailCopyKey");
            hasPop3Key_ = readFlag(cache, "HasQorPop3Key");
            hasImap4Key_ = readFlag(cache, "HasQorImap4Key");
            if (!cache.QueryStringValue("WGUserID", wgUserId_))
                wgUserId_.clear();
            if (!cache.QueryStringValue("WGAlias", wgAlias_))
                wgAlias_.clear();
            realAddress_ = name_ + "@" + WorldgroupHostOf(server_, config_, domain_);
        }
    }
    // Runs even without a cache key, so these fixed flags hold outside Worldgroup mode whatever
    // was stored while that mode was on.
    if (!config_.worldgroupMode()) {
        hasMailKey_ = hasPop3Key_ = hasImap4Key_ = true;
        hasMailCopyKey_ = hasNotMailKey_ = hasRejectKey_ = hasDeleteKey_ = false;
        realAddress_.clear();
        wgUserId_.clear();
        wgAlias_.clear();
    }
}

// Stamps the current time along with the flags. In Qor Mode it must therefore follow only an
// answer that set them: called elsewhere it would make old flags look freshly checked, and Open
// would not ask again until the lifetime had passed.
void Cofferplug3Mailbox::SaveCache() {
    CRegistryKey cache;
    if (mailboxKey_ == nullptr || !cache.Create(mailboxKey_, kParametersKey, KEY_ALL_ACCESS))
        return;
    lastRadiusCheck_ = static_cast<uint32_t>(std::time(nullptr));
    cache.SetDWORDValue("LastRadiusCheck", lastRadiusCheck_);
    if (!config_.worldgroupMode())
        return;
    cache.SetDWORDValue("HasQorMailKey", hasMailKey_);
    cache.SetDWORDValue("HasQorNotMailKey", hasNotMailKey_);
    cache.SetDWORDValue("HasQORRejectKey", hasRejectKey_);
    cache.SetDWORDValue("HasQORDeleteKey", hasDeleteKey_);
    cache.SetDWORDValue("HasQorMailCopyKey", hasMailCopyKey_);
    cache.SetDWORDValue("HasQorPop3Key", hasPop3Key_);
    cache.SetDWORDValue("HasQorImap4Key", hasImap4Key_);
    cache.SetStringValue("WGUserID", wgUserId_);
    cache.SetStringValue("WGAlias", wgAlias_);
}

BOOL Cofferplug3Mailbox::Open(const char* name, const char* domain, HKEY mailboxKey) {
    // The members are set before LoadCache runs, since it reads below mailboxKey_ and builds
    // realAddress_ from name_ and domain_.
    name_ = name;
    domain_ = domain != nullptr ? domain : "";
    mailboxKey_ = mailboxKey;
    if (isCatchall(name))
        return fail(ERROR_FILE_NOT_FOUND);
    // Standard RADIUS asks nothing at this point: every name but catchall opens, and the server is
    // first asked when a password comes.
    if (!config_.qorMode()) {
        LoadCache();
        SaveCache();
        return TRUE;
    }
    LoadCache();
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t lifetime = uint64_t{config_.cacheLifetime} * 60;
    // With a lifetime of 5 minutes, a check made at 1000 still holds at 1300 and is stale at 1301.
    // A lifetime of 0 asks on each Open. A stamp far ahead of the clock is stale too; otherwise,
    // after the clock was set back, it would hold until the time caught up.
    const bool stale = config_.cacheLifetime == 0 || lastRadiusCheck_ == 0 ||
                       aheadOfClock(lastRadiusCheck_, now) || lastRadiusCheck_ + lifetime < now;
    DWORD code = ERROR_SUCCESS;
    if (stale) {
        Request request;
        DWORD result = RADWARDEN_RESULT_NONE;
        if (NewRequest(name_, nullptr, request) != RADWARDEN_OK) {
            code = ERROR_OPEN_FAILED;
        } else {
            AddWorldgroupOptions(request);
            // A send that fails makes the open fail, while a send that succeeds with the result
            // NO_ANSWER lets the cached flags decide. ValidPassword treats the two alike.
            if (Send(request, result) != RADWARDEN_OK) {
                code = ERROR_OPEN_FAILED;
            } else if (result == RADWARDEN_RESULT_NO_ANSWER ||
                       result == RADWARDEN_RESULT_ACCEPT_OPTIONS_NO_PASSWORD ||
                       result == RADWARDEN_RESULT_REJECT_OPTIONS) {
                LoadCache(); // the cached flags stand
            } else if (result == RADWARDEN_RESULT_ACCEPT_NO_PASSWORD) {
                // Only this result renews the flags and the stamp. After the branch above the old
                // check time stays, so the next Open asks again.
                ParseReply(request);
                SaveCache();
            } else if (result == RADWARDEN_RESULT_INVALID_USER) {
                // Otherwise the stored password could still be accepted for a user the server no
                // longer knows, once the server stops answering.
                DropCachedPassword();
                code = ERROR_FILE_NOT_FOUND;
            } else {
                code = ERROR_OPEN_FAILED;
            }
        }
    }
    // Applies to fresh and cached flags alike. Delete is tested before reject, so a mailbox with
    // both keys is reported as missing, not as denied.
    if (code == ERROR_SUCCESS && hasDeleteKey_)
        code = ERROR_FILE_NOT_FOUND;
    else if (code == ERROR_SUCCESS && hasRejectKey_)
        code = ERROR_ACCESS_DENIED;
    return code == ERROR_SUCCESS ? TRUE : fail(code);
}

// An alias equal to the mailbox's own name, ignoring case, counts as none; otherwise ForwardTo
// would point the mailbox at itself.
bool Cofferplug3Mailbox::aliasSet() const {
    return !wgAlias_.empty() && strcasecmp(wgAlias_.c_str(), name_.c_str()) != 0;
}

// ERROR_NOT_SUPPORTED is the answer for an unknown property, but also for a known one that does
// not apply to this mailbox, such as ForwardTo where mail simply stays here. Outside Worldgroup
// mode it is the answer to every property.
BOOL Cofferplug3Mailbox::GetProperty(const char* property, void* buffer, DWORD* length,
                                     DWORD* type) {
    if (!config_.worldgroupMode())
        return fail(ERROR_NOT_SUPPORTED);
    if (strcasecmp(property, "ForwardTo") == 0) {
        std::string target;
        if (aliasSet()) {
            // The @ is added only with a domain, so an empty domain_ gives the bare alias.
            target = wgAlias_ + (domain_.empty() ? "" : "@" + domain_);
        } else {
            // Without an alias, only a user who holds the mail key and neither the not-mail nor
            // the mail copy key has no forward. The mail copy key alone is enough to bring in the
            // real address.
            if (hasMailKey_ && !hasNotMailKey_ && !hasMailCopyKey_)
                return fail(ERROR_NOT_SUPPORTED);
            target = realAddress_;
        }
        if (type != nullptr)
            *type = REG_SZ;
        return answerText(target, buffer, length);
    }
    if (strcasecmp(property, "DontDeliver") == 0) {
        // An alias turns local delivery off, matching the forward that ForwardTo reports for it.
        // The value given is always 1; a mailbox that takes delivery gets ERROR_NOT_SUPPORTED,
        // never 0.
        if (mayUseMail() && !aliasSet())
            return fail(ERROR_NOT_SUPPORTED);
        if (type != nullptr)
            *type = REG_DWORD;
        const DWORD needed = sizeof(DWORD);
        if (*length < needed) {
            *length = needed;
            return fail(ERROR_MORE_DATA);
        }
        const DWORD one = 1;
        std::memcpy(buffer, &one, sizeof one);
        *length = needed;
        return TRUE;
    }
    if (strcasecmp(property, "RealMailbox") == 0) {
        // Having no alias is a success with an empty text and a length of 0, whereas answerText
        // would count the final zero.
        if (!aliasSet()) {
            *length = 0;
            static_cast<char*>(buffer)[0] = '\0';
            return TRUE;
        }
        if (type != nullptr)
            *type = REG_SZ;
        return answerText(wgAlias_, buffer, length);
    }
    if (strcasecmp(property, "MbxAccessKeys") == 0) {
        if (type != nullptr)
            *type = REG_SZ;
        // The later steps override the earlier ones. Positions 0 and 1 follow the POP3 and IMAP4
        // keys, a user without mail use also loses 5 and 6, and reject clears 0 to 6. Position 7
        // stays X unless the delete key makes it 1. Mail use with POP3 but not IMAP4 gives
        // 1011111X; reject together with delete gives 00000001.
        char keys[] = "1111111X";
        if (!hasPop3Key_)
            keys[0] = '0';
        if (!hasImap4Key_)
            keys[1] = '0';
        if (!mayUseMail())
            keys[0] = keys[1] = keys[5] = keys[6] = '0';
        if (hasRejectKey_)
            std::memset(keys, '0', 7);
        if (hasDeleteKey_)
            keys[7] = '1';
        // sizeof keys is 9, the eight characters and the final zero. A smaller buffer gets no
        // partial text, only the size needed.
        if (*length < sizeof keys) {
            *length = sizeof keys;
            return fail(ERROR_MORE_DATA);
        }
        std::memcpy(buffer, keys, sizeof keys);
        *length = sizeof keys;
        return TRUE;
    }
    return fail(ERROR_NOT_SUPPORTED);
}

// Sets password only on success. The age is checked before the text is unsealed, so an expired
// password is never opened; it is not deleted here either, merely refused on each read.
bool Cofferplug3Mailbox::CachedPassword(std::string& password) const {
    CRegistryKey cache;
    std::string sealed;
    DWORD accepted = 0;
    // One cached before its time was kept has no known age: it is not used.
    if (mailboxKey_ == nullptr || !cache.Open(mailboxKey_, kParametersKey, KEY_READ) ||
        !cache.QueryStringValue(kCachedPasswordValue, sealed) ||
        !cache.QueryDWORDValue(kCachedPasswordTimeValue, accepted) ||
        !withinLifetime(accepted, config_.passwordLifetime))
        return false;
    // StoreCachedPassword keeps nothing longer than kCachedPasswordMax, so with the final zero
    // this buffer holds whatever it stored.
    char plain[kCachedPasswordMax + 1] = "";
    bool ok = UnscramblePassword(sealed.c_str(), plain, sizeof plain) != FALSE;
    if (ok)
        password = plain;
    explicit_bzero(plain, sizeof plain);
    return ok;
}

void Cofferplug3Mailbox::StoreCachedPassword(const char* password) {
    CRegistryKey cache;
    if (mailboxKey_ == nullptr || !cache.Create(mailboxKey_, kParametersKey, KEY_ALL_ACCESS))
        return;
    char sealed[kSealedPasswordSize] = "";
    // The length is tested first because sealed has room only for the sealed form of
    // kCachedPasswordMax characters.
    if (std::strlen(password) <= kCachedPasswordMax &&
        ScramblePasswordFor(cache.GetKey(), password, sealed, sizeof sealed)) {
        cache.SetStringValue(kCachedPasswordValue, sealed);
        // Written with each accepted password, so the lifetime counts from the latest acceptance.
        // CachedPassword needs both values and refuses a password without its time.
        cache.SetDWORDValue(kCachedPasswordTimeValue, static_cast<DWORD>(std::time(nullptr)));
    } else { // an older password must not outlive the one the server took
        cache.DeleteValue(kCachedPasswordValue);
        cache.DeleteValue(kCachedPasswordTimeValue);
    }
}

// Opens the key and does not create it, so dropping a password that was never cached leaves no
// empty key behind.
void Cofferplug3Mailbox::DropCachedPassword() {
    CRegistryKey cache;
    if (mailboxKey_ == nullptr || !cache.Open(mailboxKey_, kParametersKey, KEY_ALL_ACCESS))
        return;
    cache.DeleteValue(kCachedPasswordValue);
    cache.DeleteValue(kCachedPasswordTimeValue);
}

BOOL Cofferplug3Mailbox::ValidPassword(const char* password) {
    // Cleared first, so that an early return cannot leave the yes of an earlier call standing.
    passwordAccepted_ = false;
    Request request;
    // A request that cannot even be opened, for instance without a configured secret, is denied at
    // once; the cached password is not consulted.
    if (NewRequest(name_, password, request) != RADWARDEN_OK)
        return fail(ERROR_ACCESS_DENIED);
    DWORD result = RADWARDEN_RESULT_NONE;
    WORD status = Send(request, result);
    bool unanswered = status != RADWARDEN_OK || result == RADWARDEN_RESULT_NO_ANSWER;
    if (unanswered) {
        // No usable answer: the password the server took last, exactly.
        std::string cached;
        if (CachedPassword(cached))
            passwordAccepted_ = samePassword(cached, password) && mayUseMail();
        explicit_bzero(cached.data(), cached.size());
    } else if (result == RADWARDEN_RESULT_ACCEPT || result == RADWARDEN_RESULT_ACCEPT_OPTIONS) {
        passwordAccepted_ = mayUseMail();
        // Stored even when mayUseMail turns the login down: the password itself was right, and the
        // rights are tested again whenever the cached copy is used.
        StoreCachedPassword(password);
    } else if (result == RADWARDEN_RESULT_INVALID_USER) {
        DropCachedPassword(); // the user is gone
    } else if (result == RADWARDEN_RESULT_REJECT || result == RADWARDEN_RESULT_REJECT_OPTIONS) {
        // The server refused the cached password itself: what it took once
        // no longer speaks for it. Anyone's wrong guess leaves it be.
        std::string cached;
        if (CachedPassword(cached) && samePassword(cached, password))
            DropCachedPassword();
        explicit_bzero(cached.data(), cached.size());
    }
    if (passwordAccepted_)
        return TRUE;
    // Without the server's word a password is not known to be wrong: the
    // failure is temporary.
    return fail(unanswered ? ERROR_TIMEOUT : ERROR_ACCESS_DENIED);
}

BOOL Cofferplug3Mailbox::AutoCreate(const char* name, const char* domain, const char* password) {
    // The domain's own switch is read first, so a domain with creation turned off causes no
    // request.
    if (!AutoCreateAllowed(server_, domain))
        return FALSE;
    // Loaded again so that settings changed since this object was made count for the creation.
    LoadConfig();
    // Without a password only Qor Mode can ask about a user, so Standard RADIUS refuses here, as
    // both modes do for catchall.
    if (isCatchall(name) || (password == nullptr && !config_.qorMode()))
        return fail(ERROR_FILE_NOT_FOUND);
    Request request;
    if (NewRequest(name, password, request) != RADWARDEN_OK)
        return fail(ERROR_FILE_NOT_FOUND);
    // Only the two keys that can forbid the creation are asked for; KeyHeld reads them back below.
    if (config_.worldgroupMode()) {
        Radwarden_AddOption(request.handle, config_.rejectKey.c_str());
        Radwarden_AddOption(request.handle, config_.deleteKey.c_str());
    }
    DWORD result = RADWARDEN_RESULT_NONE;
    if (Send(request, result) != RADWARDEN_OK)
        return fail(ERROR_FILE_NOT_FOUND);
    bool accepted = false;
    // What counts as a yes depends on the question: without a password only the two NO_PASSWORD
    // results do, and Standard RADIUS takes nothing but a plain ACCEPT.
    if (password == nullptr)
        accepted = result == RADWARDEN_RESULT_ACCEPT_NO_PASSWORD ||
                   result == RADWARDEN_RESULT_ACCEPT_OPTIONS_NO_PASSWORD;
    else if (config_.qorMode())
        accepted = result == RADWARDEN_RESULT_ACCEPT_NO_PASSWORD ||
                   result == RADWARDEN_RESULT_ACCEPT_OPTIONS_NO_PASSWORD ||
                   result == RADWARDEN_RESULT_ACCEPT || result == RADWARDEN_RESULT_ACCEPT_OPTIONS;
    else
        accepted = result == RADWARDEN_RESULT_ACCEPT;
    // Open refuses a user who holds the reject or the delete key, so a mailbox created for one
    // could not be opened.
    if (accepted && config_.worldgroupMode() &&
        (KeyHeld(request, config_.rejectKey) || KeyHeld(request, config_.deleteKey)))
        accepted = false;
    return accepted ? TRUE : fail(ERROR_FILE_NOT_FOUND);
}

} // namespace cofferplug3
