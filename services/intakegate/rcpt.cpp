// RCPT TO: route form, local recipients, the relay rule, DSN parameters and
// the tar pit.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"

#include "basekit.h"
#include "cofferhub.h"
#include "platform/registry.h"
#include "postkit_masks.h"
#include "postkit_quota.h"
#include "postkit_requests.h"
#include "services/framework/service_config.h"
#include "postkit_smtp.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "platform/ascii.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace intakegate {

namespace {

using mv::ctype::lowerCase;

// RFC 1891 xtext of an address for an ORCPT made up by the receiver; every
// byte may take three, so the buffer is sized for that.
std::string encodeXtext(const char* text) {
    // Three bytes for each input byte plus ten spare: "a+b" gets 3 * 3 + 10 = 19. The string is
    // made at full size because EncodeXtext writes straight into it.
    std::string out(std::strlen(text) * 3 + 10, '\0');
    EncodeXtext(text, out.data(), static_cast<DWORD>(out.size()));
    // Cuts the string back to the terminated text; without this the zero bytes left over would
    // stay part of it and of all that is appended to it.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Reads ORCPT and NOTIFY; false with the reply set.
bool readParameters(Session* session, RecipientInfo* info, const char* text) {
    std::string all = text;
    size_t start = 0;
    while (start < all.size()) {
        // Words are split at blanks and line ends. After the last word start is one past the end
        // of the text, which ends the loop; two blanks in a row give an empty word, which is
        // skipped.
        size_t end = all.find_first_of(" \t\r\n", start);
        if (end == std::string::npos)
            end = all.size();
        std::string word = all.substr(start, end - start);
        start = end + 1;
        if (word.empty())
            continue;
        // Only the first five letters are compared, so "ORCPTX=..." lands here too and is refused
        // because its sixth character is not '='. NOTIFY below works the same way.
        if (strncasecmp(word.c_str(), "ORCPT", 5) == 0) {
            if (word.size() < 6 || word[5] != '=') {
                FormatSmtpReply(session, 501, 5, 2, "Syntax error in ORCPT parameter");
                return false;
            }
            // The pointer doubles as the mark that ORCPT was seen. That holds because HandleRcpt
            // takes the node from calloc, so it starts as null.
            if (info->DsnOriginalRecipient != nullptr) {
                FormatSmtpReply(session, 501, 5, 4, "Multiple ORCPT parameters");
                return false;
            }
            if (!IsCleanText(word.c_str() + 6)) {
                FormatSmtpReply(session, 501, 5, 4, "Syntax error in ORCPT parameter");
                return false;
            }
            // The copy belongs to the node from here on. When a later check fails, nothing is
            // freed here: HandleRcpt releases it together with the node.
            info->DsnOriginalRecipient = DuplicateString(word.c_str() + 6);
        } else if (strncasecmp(word.c_str(), "NOTIFY", 6) == 0) {
            if (word.size() < 7 || word[6] != '=') {
                FormatSmtpReply(session, 501, 5, 2, "Syntax error in NOTIFY parameter");
                return false;
            }
            // Zero stands for no NOTIFY so far, again thanks to the zeroed node. The flags are
            // gathered in a local variable and stored only after the whole list has passed.
            if (info->DsnNotify != 0) {
                FormatSmtpReply(session, 501, 5, 4, "Multiple NOTIFY parameters");
                return false;
            }
            std::string list = word.substr(7);
            DWORD flags = 0;
            size_t at = 0;
            bool never = false, other = false;
            // The test is <= so that an empty last item is looked at as well. "SUCCESS," has size
            // 8: the first item ends at 7, at becomes 8, and the empty item there is refused as
            // unrecognised. "NOTIFY=" with nothing after it fails the same way.
            while (at <= list.size()) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos)
                    comma = list.size();
                std::string item = list.substr(at, comma - at);
                at = comma + 1;
                if (strcasecmp(item.c_str(), "SUCCESS") == 0) {
                    flags |= DSN_NOTIFY_SUCCESS;
                    other = true;
                } else if (strcasecmp(item.c_str(), "FAILURE") == 0) {
                    flags |= DSN_NOTIFY_FAILURE;
                    other = true;
                } else if (strcasecmp(item.c_str(), "DELAY") == 0) {
                    flags |= DSN_NOTIFY_DELAY;
                    other = true;
                } else if (strcasecmp(item.c_str(), "NEVER") == 0) {
                    flags |= DSN_NOTIFY_NEVER;
                    never = true;
                } else {
                    FormatSmtpReply(session, 501, 5, 4, "Unrecognised NOTIFY option");
                    return false;
                }
            }
            // Checked after the loop because NEVER may stand before or after the options it
            // excludes.
            if (never && other) {
                FormatSmtpReply(session, 501, 5, 4, "NEVER is invalid with other NOTIFY options");
                return false;
            }
            info->DsnNotify = flags;
        }
    }
    return true;
}

// What makes two recipients of a transaction the same: the address with
// its DSN request.
std::string recipientKey(const RecipientInfo& info) {
    // The line feeds keep the three fields apart, so the end of one cannot be read as the start of
    // the next. The same address given once plain and once with NOTIFY=DELAY yields two keys and
    // so two recipients.
    std::string key = info.Recipient;
    key += '\n';
    key += std::to_string(info.DsnNotify);
    key += '\n';
    if (info.DsnOriginalRecipient != nullptr)
        key += info.DsnOriginalRecipient;
    return key;
}

// The checks in order; leaves the reply in Response, true when accepted.
bool checkRecipient(ClientConnection* connection, Session* session, RecipientNode* node) {
    ServerHandle* server = connection->Server;
    const char* parameters = nullptr;
    char address[RCP_ADDRESS_SIZE] = {};
    if (!TakeCommandAddress(session, address, sizeof address, &parameters) ||
        !PassTransactionFilters(connection, session, "rcptto", address, 551, "to"))
        return false;
    RecipientInfo& info = node->Info;
    // The address as the client gave it is kept before any rewriting: the refusals below quote it,
    // and the ORCPT made up at the end is built from it.
    std::snprintf(info.OriginalAddress, sizeof info.OriginalAddress, "%s", address);
    char local[MV_PATH_SIZE] = {};
    char domain[MV_DOMAIN_NAME_SIZE] = {};
    SplitAddress(address, local, sizeof local, domain, sizeof domain);
    if (domain[0] == '\0')
        std::snprintf(domain, sizeof domain, "%s", session->LocalDomain);
    // Route form: "a%b@local" is "a@b".
    char normalised[MV_DOMAIN_NAME_SIZE] = {};
    // Each pass asks whether the domain is ours and, if so, moves what follows the last '%' into
    // its place. The first foreign domain ends the loop with isLocal false, a local part without
    // '%' ends it with isLocal true. It must end, since each further pass has shortened the local
    // part.
    bool isLocal = false;
    for (;;) {
        if (!NormaliseSessionDomain(session, domain, normalised, sizeof normalised)) {
            isLocal = false;
            break;
        }
        // The last '%' is the outermost hop. "a%b%c@local" becomes "a%b" at c, and b is only
        // reached when c is one of our domains too.
        char* percent = std::strrchr(local, '%');
        if (percent == nullptr) {
            isLocal = true;
            break;
        }
        *percent = '\0';
        const char* next = percent + 1;
        while (*next == ' ' || *next == '\t')
            ++next;
        std::snprintf(domain, sizeof domain, "%s", lowerCase(next).c_str());
    }
    // Taking the route apart can leave nothing in front, as with "%b@local", so this test has to
    // come after the loop.
    if (local[0] == '\0') {
        FormatSmtpReply(session, 501, 1, 3, "Syntax error in recipient address");
        return false;
    }
    // Aliases: the target decides whether the recipient is local.
    bool aliased = false;
    char target[MV_ALIAS_SIZE] = {};
    LockAliasesShared();
    // The target is copied to a buffer of our own, so the alias lock covers the lookup alone and
    // is not held during the mailbox and quota checks.
    aliased = GetAliasFor(server, AliasMap, local, domain, target, sizeof target) != FALSE;
    UnlockAliasesShared();
    // The target replaces both parts of the address, and its domain is judged afresh. Its local
    // part is not searched for '%' again. With an empty target the address stays as it was but
    // still counts as aliased in the relay rule.
    if (aliased && target[0] != '\0') {
        SplitAddress(target, local, sizeof local, domain, sizeof domain);
        if (domain[0] == '\0')
            std::snprintf(domain, sizeof domain, "%s", session->LocalDomain);
        // Emptied first, so that the domain of the address before the alias cannot be taken for
        // that of the target.
        normalised[0] = '\0';
        isLocal = NormaliseSessionDomain(session, domain, normalised, sizeof normalised) != FALSE;
    }
    // The relay rule: one of these is enough. An alias that leads to a foreign address passes
    // without authentication. The host mask list is asked about the domain after route and alias
    // have been applied, not the one the client wrote.
    if (!(isLocal || aliased || session->TransactionClass == SMTP_CLASS_RELAY ||
          session->Authenticated ||
          MatchHostMaskList(domain, nullptr, session->AcceptForRelayTo))) {
        std::string text = "This system is not configured to relay mail";
        if (session->Message.ReturnPath[0] != '\0')
            text += std::string(" from <") + session->Message.ReturnPath + ">";
        text += std::string(" to <") + info.OriginalAddress + "> for " + ClientText(connection);
        FormatSmtpReply(session, 501, 7, 1, text.c_str());
        return false;
    }
    char quoted[RCP_ADDRESS_SIZE] = {};
    QuoteLocalPart(local, quoted, sizeof quoted);
    std::string recipient = quoted;
    if (isLocal) {
        // A local domain may normalise to the empty text, which stands for the default domain. The
        // address and the reply about suspension need its name, so d is filled in, while
        // CheckLocalRecipient and QuotaWouldExceed are still given the empty form.
        std::string d = normalised;
        if (d.empty()) {
            char defaultDomain[MV_DOMAIN_NAME_SIZE] = {};
            SessionDefaultDomain(session, defaultDomain, sizeof defaultDomain);
            d = defaultDomain;
        }
        recipient += "@" + lowerCase(d);
        std::string original = info.OriginalAddress;
        switch (CheckLocalRecipient(server, local, normalised)) {
        case RecipientUnknown:
            // Only unknown mailboxes count towards the tar pit. The other refusals below leave the
            // counter alone.
            ++session->InvalidRecipients;
            FormatSmtpReply(session, 550, 1, 1,
                            ("<" + original + "> is not a valid mailbox").c_str());
            return false;
        case RecipientListDisabled:
            FormatSmtpReply(session, 550, 2, 1,
                            ("The mail list <" + original + "> is currently disabled").c_str());
            return false;
        case RecipientCannotReceive:
            FormatSmtpReply(session, 550, 2, 1,
                            ("Mailbox <" + original + "> cannot receive mail.").c_str());
            return false;
        case RecipientDomainSuspended:
            FormatSmtpReply(session, 550, 2, 1, ("Domain <" + d + "> is suspended.").c_str());
            return false;
        case RecipientStoreUnavailable:
            // A 4xx reply, so the client keeps the message and tries again; a 5xx here would
            // bounce mail for a mailbox that may well exist.
            FormatSmtpReply(
                session, 451, 3, 0,
                ("Mailbox <" + original + "> cannot be checked now, try again later").c_str());
            return false;
        case RecipientAccepted:
            // The size is the one declared for the transaction, so each mailbox is measured
            // against it separately, and a full one costs only its own recipient. 452 lets the
            // client try again later.
            if (session->QuotasEnabled &&
                QuotaWouldExceed(server, session->DeclaredSize, local, normalised)) {
                FormatSmtpReply(session, 452, 2, 2,
                                ("Message would exceed quota for <" + original + ">").c_str());
                return false;
            }
            break;
        // RecipientIsList arrives here: a mailing list is accepted without a quota check.
        default:
            break;
        }
    } else if (recipient.find('@') == std::string::npos) {
        recipient += "@" + lowerCase(domain);
    }
    std::snprintf(info.Recipient, sizeof info.Recipient, "%s", recipient.c_str());
    // Parameters are looked at only in an ESMTP session and only after the address has passed, so
    // a bad address is reported before a bad parameter.
    if (session->ESMTP && parameters != nullptr && !readParameters(session, &info, parameters))
        return false;
    // An original that differs from the final address at most in case says nothing new and is
    // dropped. Otherwise it is kept, and if the client sent no ORCPT one is made from it:
    // "a%b@local" is delivered to "a@b", and its ORCPT is "rfc822;" with the encoded "a%b@local".
    if (strcasecmp(info.Recipient, info.OriginalAddress) == 0) {
        info.OriginalAddress[0] = '\0';
    } else if (info.DsnOriginalRecipient == nullptr) {
        std::string orcpt = "rfc822;" + encodeXtext(info.OriginalAddress);
        info.DsnOriginalRecipient = DuplicateString(orcpt.c_str());
    }
    FormatSmtpReply(session, 250, 0, 0, (std::string(info.Recipient) + " OK").c_str());
    return true;
}

} // namespace

// A declared size that would take the mailbox past its limit; no SIZE= or a
// mailbox that cannot be read lets the recipient through.
bool QuotaWouldExceed(ServerHandle* server, ULONGLONG declaredSize, const char* localPart,
                      const char* domain) {
    if (declaredSize == 0)
        return false;
    LONG warning = 0, limit = 0;
    DWORD used = 0, messages = 0, total = 0;
    // Run up to twice, and each run reads the counters afresh. The second run comes only after a
    // recount, so its answer is the one that counts; if QtaCountBeforeRefusal returns false, the
    // first answer stands.
    auto exceeds = [&] {
        if (!QtaGetQuotas(server, domain, localPart, &warning, &limit, &used, &messages, &total))
            return false;
        // Both 0 and -1 mean no limit. Without this test a limit of 0 would refuse every message
        // with a declared size.
        if (limit == 0 || limit == -1)
            return false;
        // The declared bytes are rounded up to units of 1024, the unit of used and limit: 1500
        // bytes make (1500 + 1023) / 1024 = 2. With 98 used and a limit of 100 the sum is 100 and
        // passes; with 99 used it is 101 and is refused.
        ULONGLONG needed = (declaredSize + 1023) / 1024 + used;
        return static_cast<ULONGLONG>(limit) < needed;
    };
    // The counters may disagree with the folder (put back from an older
    // copy): a refusal rests on the folder.
    return exceeds() && (!QtaCountBeforeRefusal(server, domain, localPart) || exceeds());
}

// The first match decides: a suspended domain, then a mailing list, then a mailbox, then a
// catchall. A list therefore hides a mailbox of the same name, and the catchall is asked only when
// neither exists. A null domain is treated like an empty one.
RecipientCheckResult CheckLocalRecipient(ServerHandle* server, const char* localPart,
                                         const char* domain) {
    const char* d = domain != nullptr ? domain : "";
    if (IsDomainSuspended(server, d, FALSE))
        return RecipientDomainSuspended;
    std::string list = localPart;
    // Mail to a list's "-request" address is judged by the list itself: "news-request" is looked
    // up as "news". The size must exceed 8, so a bare "-request" is not cut down to an empty name.
    // The mailbox lookup further down uses the full local part again.
    if (list.size() > 8 && strcasecmp(list.c_str() + list.size() - 8, "-request") == 0)
        list.resize(list.size() - 8);
    if (MailingListHandle* handle = OpenMailingList(server, list.c_str(), d)) {
        DWORD disabled = 0;
        DWORD size = sizeof disabled;
        // A list whose Disable property cannot be read counts as enabled.
        if (!GetMailingListProperty(handle, "Disable", &disabled, &size, nullptr))
            disabled = 0;
        CloseMailingList(handle);
        return disabled != 0 ? RecipientListDisabled : RecipientIsList;
    }
    if (MailboxHandle* mailbox = CreateOpenMailbox(server, localPart, d, nullptr)) {
        char keys[9] = {};
        // GetLastError is read in the very next statement, before the registry and mailbox calls
        // below can replace it. When the keys were read, the result starts as
        // RecipientCannotReceive and stays so unless the third key says otherwise.
        BOOL ok = GetMailboxAccessKeys2(server, mailbox, keys, sizeof keys);
        // A store that cannot answer now (a database down or silent) says
        // nothing about the mailbox: never a permanent refusal.
        RecipientCheckResult result = !ok && IsMailboxStoreFailure(GetLastError())
                                          ? RecipientStoreUnavailable
                                          : RecipientCannotReceive;
        // The access time is bookkeeping a power loss may take back without
        // harm: it waits for the next sync rather than hold up the reply.
        MvRegDeferSync();
        // The third access key decides: '1' accepts the recipient, and only then is the access
        // time touched.
        if (ok && keys[2] == '1') {
            // A time already stored this second is left: rewriting the same
            // value would cost a commit per recipient.
            DWORD now = static_cast<DWORD>(std::time(nullptr));
            DWORD stored = 0, size = sizeof stored;
            if (!GetMailboxProperty(mailbox, "MbxLastAccIntakegate", &stored, &size, nullptr) ||
                stored != now)
                SetMailboxProperty(mailbox, REG_DWORD, "MbxLastAccIntakegate", &now, sizeof now);
            result = RecipientAccepted;
        }
        // There is no return between MvRegDeferSync and this point, so the deferral is ended on
        // each path. Keep it that way when adding a case.
        CloseMailbox(mailbox);
        MvRegEndDeferralUnsynced();
        return result;
    }
    // Must come before the catchall. During a store failure the mailbox may exist, and going on
    // would hand its mail to the catchall or refuse it for good. It also has to read the error
    // before another open changes it.
    if (IsMailboxStoreFailure(GetLastError()))
        return RecipientStoreUnavailable;
    // Opened only to learn whether it exists, and closed at once. The domain's own catchall goes
    // before the one without a domain, which is tried only when a domain was given.
    if (MailboxHandle* catchall = OpenMailbox(server, "catchall", d)) {
        CloseMailbox(catchall);
        return RecipientAccepted;
    }
    if (*d != '\0') {
        if (MailboxHandle* catchall = OpenMailbox(server, "catchall", nullptr)) {
            CloseMailbox(catchall);
            return RecipientAccepted;
        }
    }
    return RecipientUnknown;
}

// Builds a node, lets checkRecipient fill it and write the reply, then either links the node into
// the session or frees it. The reply is sent last, after the tar pit has been decided.
void HandleRcpt(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    // Stays 0 when MAIL is missing, so such a command cannot reach the limit for valid recipients.
    int ordinal = 0;
    bool accepted = false;
    RecipientNode* node = nullptr;
    if (!session->RcvdMail) {
        FormatSmtpReply(session, 503, 5, 1, "MAIL command expected");
    } else {
        size_t count = session->recipientCount;
        // The place this recipient would take. Only recipients that were linked are counted, so
        // refused and repeated ones do not move it on.
        ordinal = static_cast<int>(count + 1);
        // A maximum of 0 or below means no limit.
        if (session->MaxSmtpRecipients > 0 &&
            count >= static_cast<size_t>(session->MaxSmtpRecipients)) {
            // 452, never 552: the client sends the rest in another transaction.
            FormatSmtpReply(session, 452, 5, 3, "Too many recipients");
        } else if ((node = static_cast<RecipientNode*>(std::calloc(1, sizeof(RecipientNode)))) ==
                   nullptr) {
            FormatSmtpReply(session, 452, 3, 0, "Out of memory");
        } else {
            node->Info.Size = RECIPIENT_INFO_SIZE;
            accepted = checkRecipient(connection, session, node);
        }
    }
    // Runs before the reply is judged. The recipient is kept only if Response still begins with
    // '2' afterwards, whatever checkRecipient returned. The key is inserted as the last condition,
    // so a refused recipient leaves no key behind and can be given again.
    HookCommandEvent(session);
    // A recipient given twice is answered alike but delivered to once.
    if (accepted && session->Response[0] == '2' &&
        session->recipientKeys.insert(recipientKey(node->Info)).second) {
        // The session owns the node from here on. Nodes go in at the front, so the list runs from
        // the newest recipient to the oldest.
        node->Next = session->Recipients;
        session->Recipients = node;
        ++session->recipientCount;
    } else if (node != nullptr) {
        // Reached by refused and repeated recipients. The strings inside go first, as they could
        // not be reached once the node is gone.
        RcpFreeRecipientInfo(&node->Info);
        std::free(node);
    }
    // A tar pit already set is left alone, and a limit of 0 switches its rule off. With
    // SlowdownNbValidRcpt at 10, the command that follows nine kept recipients has ordinal 10 and
    // starts the delay.
    if (session->DelayInSeconds > 0 && connection->TarPit == 0 &&
        ((session->SlowdownNbValidRcpt > 0 && ordinal >= session->SlowdownNbValidRcpt) ||
         (session->SlowdownNbInvalidRcpt > 0 &&
          session->InvalidRecipients >= session->SlowdownNbInvalidRcpt))) {
        connection->TarPit = static_cast<uint16_t>(session->DelayInSeconds);
        LogEvent(session, LOG_TYPE_OPR, connection->Logging.OperationNetworkConnection,
                 kMsgAddressSlowedDown, {connection->RemoteAddr, connection->ClientName});
    }
    // Set before the reply goes out, so that the completion of the send finds the session in this
    // state.
    session->ProtState = AwaitingResponseCompletion;
    SendRcptReply(connection);
}

} // namespace intakegate
