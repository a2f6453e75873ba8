// MAIL FROM: the sender, its domain, the relay class of the transaction and
// the ESMTP parameters.
#include "services/intakegate/intakegate.h"

#include "basekit.h"
#include "postkit_masks.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "realmhub.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace intakegate {

namespace {

// Decides the answer to MAIL FROM and fills in the transaction's sender, relay class and ESMTP
// parameters. HandleMail first checks the command order and the client's class, then parses and
// filters the address, builds the return path with a lower-case domain, matches it against the
// reject masks and reads the parameters. A sender with a foreign domain may then need a DNS check;
// in that case no reply is sent here, and ReturnPathAnswer sends it when the lookup ends. Replies
// that decide on the sender go through mailReply, which sets RcvdMail from the reply code.
constexpr const char* kBlocklistInfo = "the blocklist operator's lookup page";

std::vector<std::string> words(const char* text) {
    std::vector<std::string> list;
    std::string word;
    for (const char* p = text;; ++p) {
        // The terminating NUL counts as a separator, so the last word is stored before the loop
        // ends. A run of blanks adds no empty words.
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            if (!word.empty())
                list.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    return list;
}

// Reads the parameters into the transaction; false with the reply set.
bool readParameters(Session* session, const char* text) {
    // Parameters are handled in the order given, and the first bad one ends the reading with its
    // reply set.
    for (const std::string& word : words(text)) {
        auto named = [&](const char* name) {
            return strncasecmp(word.c_str(), name, std::strlen(name)) == 0;
        };
        auto value = [&](const char* name) -> const char* {
            size_t n = std::strlen(name);
            // The "=" must follow the name directly. A bare "SIZE" yields null and so a 501, while
            // "SIZE=" yields an empty value, which each parameter judges for itself.
            return word.size() > n && word[n] == '=' ? word.c_str() + n + 1 : nullptr;
        };
        const char* names[] = {"BODY", "SIZE", "RET", "ENVID", "AUTH"};
        const char* name = nullptr;
        for (const char* candidate : names)
            if (named(candidate))
                name = candidate;
        if (name == nullptr)
            continue; // unknown parameters are ignored
        const char* v = value(name);
        if (v == nullptr) {
            std::string text = std::string("Syntax error in ") + name + " parameter";
            FormatSmtpReply(session, 501, 5, 4, text.c_str());
            return false;
        }
        if (std::strcmp(name, "BODY") == 0) {
            session->Message.Body8Bit = strncasecmp(v, "8BITMIME", 8) == 0 ? 1 : 0;
        } else if (std::strcmp(name, "SIZE") == 0) {
            // 64 bits: a value past 32 bits must not wrap to a small one.
            errno = 0;
            char* end = nullptr;
            unsigned long long size = std::strtoull(v, &end, 10);
            // strtoull alone would take a sign or leading blanks and turn "-1" into a huge number,
            // so the first character must be a digit. The end test refuses "12x", and ERANGE a
            // number past 64 bits.
            if (*v == '\0' || *end != '\0' || errno == ERANGE ||
                !std::isdigit(static_cast<unsigned char>(*v))) {
                FormatSmtpReply(session, 501, 5, 4, "Syntax error in SIZE parameter");
                return false;
            }
            session->DeclaredSize = size;
            // A limit of 0 means no limit. A size equal to the limit passes: with 1000, 1000 is
            // taken and 1001 gets the 552.
            if (session->MaxMessageSize != 0 && size > session->MaxMessageSize) {
                std::string text =
                    "Message exceeds " + std::to_string(session->MaxMessageSize) + " bytes";
                FormatSmtpReply(session, 552, 3, 4, text.c_str());
                return false;
            }
            ULONGLONG free = 0;
            // The test for less than 20 comes first because the subtraction is unsigned and would
            // wrap. With 100 free, 80999 passes (80 is not above 80) and 81000 is refused. If the
            // free space can't be read, the check is skipped.
            if (GetQueueDiskFree(session->QueueDirectory, &free) &&
                (free < 20 || size / 1000 > free - 20)) {
                FormatSmtpReply(session, 452, 3, 1, "Insufficient disk space - please try later");
                return false;
            }
        } else if (std::strcmp(name, "RET") == 0) {
            if (strncasecmp(v, "FULL", 4) == 0)
                session->Message.DsnReturnContent = DSN_RETURN_FULL;
            else if (strncasecmp(v, "HDRS", 4) == 0)
                session->Message.DsnReturnContent = DSN_RETURN_HDRS;
            else {
                FormatSmtpReply(session, 501, 5, 4, "Unrecognised RET value");
                return false;
            }
        } else if (std::strcmp(name, "ENVID") == 0) {
            if (*v == '\0') {
                FormatSmtpReply(session, 501, 5, 4, "Missing ENVID value");
                return false;
            }
            if (!IsCleanText(v)) {
                FormatSmtpReply(session, 501, 5, 4, "Syntax error in ENVID parameter");
                return false;
            }
            // A repeated ENVID replaces the earlier one, whose copy is released first.
            if (session->Message.DsnEnvelopeId != nullptr)
                GlobalFree(session->Message.DsnEnvelopeId);
            session->Message.DsnEnvelopeId = DuplicateString(v);
        } else if (session->Authenticated) {
            // AUTH= is an identity claim: only an authenticated client may make it.
            std::string decoded(std::strlen(v) + 1, '\0');
            DecodeXtext(v, decoded.data(), static_cast<DWORD>(decoded.size()));
            // In xtext "+41" stands for "A", so the decoded text is no longer than the encoded one
            // and fits. The string is then cut at its first NUL, here from 4 bytes to 1, to drop
            // the padding.
            decoded.resize(std::strlen(decoded.c_str()));
            if (!IsCleanText(decoded.c_str())) {
                FormatSmtpReply(session, 501, 5, 4, "Syntax error in AUTH parameter");
                return false;
            }
            std::free(session->AuthParameter);
            session->AuthParameter = strdup(decoded.c_str());
        }
    }
    return true;
}

void mailReply(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    HookCommandEvent(session);
    // Read after the hook call, so the flag agrees with the reply that is in Response when
    // SendAnswer runs.
    session->RcvdMail = session->Response[0] == '2';
    SendAnswer(connection);
}

} // namespace

void HandleMail(ClientConnection* connection) {
    Session* session = sessionOf(connection);
    if (!session->RcvdHelo) {
        FormatSmtpReply(session, 503, 5, 1, "You must send a HELO or EHLO command first");
        return SendAnswer(connection);
    }
    // Answered by SendAnswer and not by mailReply, which would clear RcvdMail on the 503 and so
    // lose the transaction already open.
    if (session->RcvdMail) {
        FormatSmtpReply(session, 503, 5, 1, "MAIL command already received");
        return SendAnswer(connection);
    }
    // The refusal is given at MAIL, where it can name its reason. One reason at most is added, and
    // the failed reverse lookup goes before the blocklist.
    if (session->ClientClass == SMTP_CLASS_REFUSE) {
        std::string text = "This system is configured to reject mail from ";
        text += ClientText(connection);
        if (session->RevLookFail)
            text += " (DNS reverse lookup failed)";
        else if (session->RblLookSuc)
            text += std::string(" (Host blacklisted - see ") + kBlocklistInfo + ")";
        FormatSmtpReply(session, 550, 7, 1, text.c_str());
        return mailReply(connection);
    }
    // Each transaction starts from the client's class. The steps below may lower this copy, while
    // ClientClass stays as it is for the next MAIL.
    session->TransactionClass = session->ClientClass;
    const char* parameters = nullptr;
    char address[RCP_ADDRESS_SIZE] = {};
    if (!TakeCommandAddress(session, address, sizeof address, &parameters) ||
        !PassTransactionFilters(connection, session, "mailfrom", address, 550, "from"))
        return mailReply(connection);
    char local[MV_PATH_SIZE] = {};
    char domain[MV_DOMAIN_NAME_SIZE] = {};
    SplitAddress(address, local, sizeof local, domain, sizeof domain);
    char returnPath[RCP_ADDRESS_SIZE] = {};
    bool isLocalSender = false;
    std::string checkDomain; // a sender domain to look up, when not local
    QuoteLocalPart(local, returnPath, sizeof returnPath);
    // An empty local part is the null sender "<>", which delivery reports use. It has no domain to
    // complete, match or look up.
    if (local[0] != '\0') {
        if (domain[0] == '\0')
            std::snprintf(domain, sizeof domain, "%s", session->LocalDomain);
        char normalised[MV_DOMAIN_NAME_SIZE] = {};
        std::string full = returnPath;
        isLocalSender =
            NormaliseSessionDomain(session, domain, normalised, sizeof normalised) != FALSE;
        // A local domain is stored in its normalised form, or as the session's default domain when
        // that form is empty. Only the domain is put in lower case; the local part keeps its case.
        if (isLocalSender) {
            char defaultDomain[MV_DOMAIN_NAME_SIZE] = {};
            if (normalised[0] == '\0')
                SessionDefaultDomain(session, defaultDomain, sizeof defaultDomain);
            std::string d = normalised[0] != '\0' ? normalised : defaultDomain;
            for (char& c : d)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            full += "@" + d;
        } else {
            // A sender from outside loses the right to relay when third-party relay is off, even
            // if the client's class would allow it.
            if (session->NoThirdParyRelay && session->TransactionClass == SMTP_CLASS_RELAY)
                session->TransactionClass = SMTP_CLASS_NO_RELAY;
            std::string d = domain;
            for (char& c : d)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            full += "@" + d;
        }
        std::snprintf(session->Message.ReturnPath, sizeof session->Message.ReturnPath, "%s",
                      full.c_str());
        // A bracketed address literal has no name to ask the DNS for, and a local domain needs no
        // proof, so both leave checkDomain empty.
        checkDomain = !isLocalSender && domain[0] != '[' ? domain : "";
        // The masks see the finished return path, with its domain filled in and in lower case, and
        // not the text the client typed.
        if (MatchAddressMaskList(session->Message.ReturnPath, session->RejectAllMailFromAddresses,
                                 FALSE)) {
            FormatSmtpReply(session, 550, 7, 1,
                            "This system has been configured to reject your mail");
            return mailReply(connection);
        }
    } else {
        session->Message.ReturnPath[0] = '\0';
        // The null sender can't show a local domain, so it is treated like a sender from outside.
        if (session->NoThirdParyRelay && session->TransactionClass == SMTP_CLASS_RELAY)
            session->TransactionClass = SMTP_CLASS_NO_RELAY;
    }
    // Parameters count only in an ESMTP session. They are read before the DNS check starts,
    // because ReturnPathAnswer sends the reply on its own and does not come back here.
    if (session->ESMTP && parameters != nullptr && !readParameters(session, parameters))
        return mailReply(connection);
    // The sender's domain must exist; the reply waits for the DNS.
    if (!checkDomain.empty() && session->LookupReturnPath &&
        StartReturnPathCheck(connection, checkDomain.c_str()))
        return;
    // Reached when no lookup is needed or wanted, and also when one could not start: a DNS fault
    // on this side does not turn mail away.
    std::string text = std::string(session->Message.ReturnPath) + " OK";
    FormatSmtpReply(session, 250, 0, 0, text.c_str());
    mailReply(connection);
}

} // namespace intakegate
