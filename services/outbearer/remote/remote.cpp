// One delivery attempt for a remote domain: the mail hosts, one connection,
// every queued message over it, and the notices of failed and delayed mail.
//
// A recipient is marked done only after the peer's 2xx to its RCPT and the
// 250 to the data, or after its failure report is in the queue; the scan
// then rewrites or deletes its recipient file (synced, renamed). A kill in
// between sends the message again: a duplicate at the peer, never a loss.
#include "services/outbearer/remote/remote.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/service.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/queue/records.h"
#include "services/outbearer/queue/domain_queue.h"
#include "services/outbearer/local/local.h"
#include "services/outbearer/remote/connection_cache.h"
#include "services/outbearer/remote/dns.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "postkit_log.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

constexpr DWORD kConnectTextSize = 512;

int64_t now() {
    return static_cast<int64_t>(::time(nullptr));
}

DWORD entryCount(const RetryScheduleEntry* schedule) {
    DWORD n = 0;
    while (schedule != nullptr && schedule[n].Minutes != 0)
        ++n;
    return n;
}

std::string triesText(const std::string& domain, DWORD tries) {
    return "Failed to deliver to domain " + domain + " after " + std::to_string(tries) + " tries.";
}

std::string trimLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// A whole-directory outcome honours the recipient's NOTIFY: with an explicit
// list, only the kinds asked for are reported.
bool wants(const QueuedRecipient* r, DWORD bit) {
    DWORD notify = r->Recipient.DsnNotify;
    return notify == 0 || (notify & bit) != 0;
}

void failDirectory(ServerHandle* server, const std::string& directory, const std::string& text,
                   DeliveryStatus status) {
    DeliveryOutcome outcome{text, 0, status, StateFailed};
    ScanQueueDirectory(server, directory, FailAllRecipients, &outcome, nullptr);
}

void deliverLocally(QueuedMessage* message, void* context1, void* context2) {
    DeliverLocalRecipients(message, context1, static_cast<ServerHandle*>(context2));
}

void logFileError(MxConnection* c, DWORD id, const std::string& a, const std::string& b) {
    if (c->Logging.ErrorFile == 0)
        return;
    XLogAppendToRecord(LOG_TYPE_ERR, c->Log, c->Logging.ErrorFile, id, 2, a.c_str(), b.c_str());
}

void logTransmittedSummary(const QueuedMessage* message, MxConnection* c,
                           const SmtpMessageInfo& info) {
    if (c->Logging.OperationTransmittedSummary == 0)
        return;
    std::string list;
    for (const SmtpRecipientInfo* r = info.Recipients; r != nullptr; r = r->Next)
        if (r->Outcome == Accepted)
            list += std::string(r->Address) + ", ";
    if (list.size() >= 2)
        list.resize(list.size() - 2);
    std::string when = LogTimeText(c->Logging.LogTimeFormat);
    const char* peer = GetSmtpConnectionAddress(c->Smtp);
    std::string bytes = std::to_string(info.BytesSent);
    const char* reverse =
        message->Message.ReturnPath[0] != '\0' ? message->Message.ReturnPath : "-";
    XLogAppendToRecord(LOG_TYPE_OPR, c->Log, c->Logging.OperationTransmittedSummary,
                       kMsgMessageSent, 7, message->Message.MessageId, when.c_str(),
                       peer != nullptr && peer[0] != '\0' ? peer : "unknown", c->Host.c_str(),
                       reverse, list.c_str(), bytes.c_str());
}

// Status of a recipient: the reply's when of the class, else the message's
// when the reply had none and it is of the class, else class.0.0.
DeliveryStatus pickStatus(DWORD klass, const DeliveryStatus& reply, const DeliveryStatus& info) {
    if (reply.Class == klass)
        return reply;
    if (reply.Class == 0 && info.Class == klass)
        return info;
    return DeliveryStatus{klass, 0, 0};
}

DWORD replyClass(LONG code) {
    if (code >= 200 && code <= 299)
        return 2;
    if (code >= 400 && code <= 499)
        return 4;
    return 5;
}

MxConnection* connectToMx(ServerHandle* server, DomainStateInfo* state, bool countTry,
                          bool mayReuse, DeliveryStatus* status, std::string* text);

// Replaces the SMTP connection with a fresh one to the first host that
// answers (QUIT on the old one unless it failed), without counting a try.
// False when none answers: later sends over it then fail at once.
bool reopen(MxConnection* c) {
    if (c->Server == nullptr || c->State == nullptr)
        return false;
    CloseSmtpConnection(c->Smtp);
    c->Smtp = nullptr;
    if (c->Counted)
        AdjustActiveConnections(-1);
    c->Counted = false;
    c->Transactions = 0;
    DeliveryStatus status{};
    std::string text;
    MxConnection* fresh = connectToMx(c->Server, c->State, false, false, &status, &text);
    if (fresh == nullptr)
        return false;
    std::swap(c->Smtp, fresh->Smtp);
    std::swap(c->Counted, fresh->Counted);
    c->Host = fresh->Host;
    c->Address = fresh->Address;
    c->Port = fresh->Port;
    CloseMxConnection(fresh);
    return true;
}

// The peer dropped or closed the connection before it answered for the
// message: nothing of it was accepted or refused for good.
bool droppedUnanswered(LONG accepted, SmtpClientConnection* smtp,
                       const SmtpRecipientInfo* recipients) {
    if (accepted > 0 || IsSmtpConnectionOpen(smtp))
        return false;
    for (const SmtpRecipientInfo* s = recipients; s != nullptr; s = s->Next)
        if (s->Outcome == PermanentFailure)
            return false;
    return true;
}

void freeTexts(SmtpRecipientInfo& s) {
    GlobalFree(s.FailedCommand);
    GlobalFree(s.ReplyText);
    s.FailedCommand = s.ReplyText = nullptr;
}

void freeTexts(SmtpMessageInfo& info) {
    for (SmtpRecipientInfo* s = info.Recipients; s != nullptr; s = s->Next)
        freeTexts(*s);
    GlobalFree(info.FailedCommand);
    GlobalFree(info.ReplyText);
    info.FailedCommand = info.ReplyText = nullptr;
}

// The peer's limit of recipients per transaction: 452 (with 4.5.3, or with no
// enhanced code to tell), or the old 552 5.5.3, which is taken as the 452 it
// should have been.
bool pastRecipientLimit(SmtpRecipientInfo& s) {
    bool limit = s.Status.Subject == 5 && s.Status.Detail == 3;
    if (s.Outcome == PermanentFailure && s.ReplyCode == 552 && s.Status.Class == 5 && limit)
        s.Outcome = TransientFailure;
    else if (s.Outcome != TransientFailure || s.ReplyCode != 452 || (s.Status.Class != 0 && !limit))
        return false;
    return s.Outcome == TransientFailure;
}

// One transaction for the recipients chained from info.Recipients, the file
// sent from its start.
LONG transmit(MxConnection* c, SmtpMessageInfo& info, int fd) {
    if (c->Transactions >= kMessagesPerConnection)
        reopen(c);
    LONG accepted = ::lseek(fd, 0, SEEK_SET) == 0 ? SendSmtpMessage(c->Smtp, &info) : -1;
    // A connection that carried messages before may have been closed by the
    // peer meanwhile (its idle time or its own limit): the message goes again
    // over a fresh one, once, and a failure there counts as usual.
    if (c->Transactions > 0 && droppedUnanswered(accepted, c->Smtp, info.Recipients) &&
        ::lseek(fd, 0, SEEK_SET) == 0 && reopen(c)) {
        freeTexts(info);
        accepted = SendSmtpMessage(c->Smtp, &info);
    }
    // A connection that carried a message counts it even when the peer closes
    // it at once; one that never did is not worth another try for the next.
    if (!droppedUnanswered(accepted, c->Smtp, info.Recipients))
        ++c->Transactions;
    return accepted;
}

} // namespace

DWORD StepOutcome(DWORD tryNumber, const RetryScheduleEntry* schedule, DWORD dialupLimit) {
    if (schedule == nullptr)
        return tryNumber < dialupLimit ? 0 : 2;
    DWORD n = entryCount(schedule);
    if (tryNumber < n)
        return schedule[tryNumber].SendDelayNotice != 0 ? 1 : 0;
    return 2;
}

void FailAllRecipients(QueuedMessage* message, void* context, void*) {
    const auto* outcome = static_cast<const DeliveryOutcome*>(context);
    bool any = false;
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next) {
        if (r->Done || !wants(r, DSN_NOTIFY_FAILURE))
            continue;
        r->State = outcome->State;
        r->Status = outcome->Status;
        r->RetryUntil = outcome->RetryUntil;
        any = true;
    }
    if (any &&
        !BuildDeliveryReport(message, 0, nullptr, "Delivery failure",
                             "Unable to deliver to destination domain", outcome->Text.c_str()))
        return; // tried again with the next attempt
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next)
        r->Done = true;
}

void MarkDelayed(QueuedMessage* message, void* context, void*) {
    const auto* outcome = static_cast<const DeliveryOutcome*>(context);
    bool any = false;
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next) {
        if (r->Done || !wants(r, DSN_NOTIFY_DELAY))
            continue;
        r->State = outcome->State;
        r->Status = outcome->Status;
        r->RetryUntil = outcome->RetryUntil;
        any = true;
    }
    if (any)
        BuildDeliveryReport(message, 0, nullptr, "Message delayed", "Your message is delayed",
                            outcome->Text.c_str());
}

void SendDelayNotice(ServerHandle* server, DomainNode* node, const DomainStateInfo* state,
                     DeliveryStatus status, const RetryScheduleEntry* schedule,
                     const std::string& reason) {
    DWORD n = entryCount(schedule);
    DWORD k = state->TryCount;
    int64_t elapsed = 0, remaining = 0;
    for (DWORD i = 1; i <= k && i < n; ++i)
        elapsed += schedule[i].Minutes;
    for (DWORD i = k + 1; i < n; ++i)
        remaining += schedule[i].Minutes;
    char defaultDomain[MV_DOMAIN_NAME_SIZE] = "";
    GetDefaultDomainName(server, defaultDomain, sizeof defaultDomain);
    std::vector<char> text(reason.size() + node->Domain.size() + 768);
    std::snprintf(text.data(), text.size(),
                  "Message for domain %s delayed at %s.\r\nUnable to deliver to domain for %d "
                  "hours.\r\nWill continue trying for %d hours.\r\nNo action is required on your "
                  "part.\r\nLast attempt failed because:\r\n%s",
                  node->Domain.c_str(), defaultDomain, static_cast<int>(elapsed / 60),
                  static_cast<int>(remaining / 60), reason.c_str());
    DeliveryOutcome outcome{text.data(), static_cast<DWORD>(now() + remaining * 60), status,
                            StateDeferred};
    ScanQueueDirectory(server, node->Path, MarkDelayed, &outcome, nullptr);
}

MxConnection* ConnectToMx(ServerHandle* server, DomainStateInfo* state, bool countTry,
                          DeliveryStatus* status, std::string* text) {
    return connectToMx(server, state, countTry, true, status, text);
}

namespace {

// OpenSmtpConnection failed before any peer answered the connection: the
// address does not count as a session.
bool noPeerReached(const char* reason) {
    return std::strcmp(reason, "Can't connect to host") == 0 ||
           std::strcmp(reason, "Can't allocate a socket") == 0 ||
           std::strncmp(reason, "Can't interpret host name", 25) == 0;
}

MxConnection* connectToMx(ServerHandle* server, DomainStateInfo* state, bool countTry,
                          bool mayReuse, DeliveryStatus* status, std::string* text) {
    *status = DeliveryStatus{};
    text->clear();
    auto* c = new MxConnection;
    LoadLoggingFlags(server, &c->Logging);
    c->Log = XLogOpenRecord(server, kServiceName);
    // A domain may name any number of hosts: an attempt tries the most
    // preferred few, and a host that is this server ends the walk at its
    // preference (mail never goes to this server or past it).
    DWORD lookups = 0, connects = 0, sessions = 0;
    std::vector<const MxHost*> self;
    bool limited = false;
    for (DWORD level = 0; level < 65536 && self.empty() && !limited;) {
        DWORD next = 65536;
        for (MxHost& host : state->Hosts) {
            if (limited)
                break;
            if (host.Status != MxUsable)
                continue;
            if (host.Preference > level) {
                next = std::min<DWORD>(next, host.Preference);
                continue;
            }
            if (host.Preference != level)
                continue;
            if (IsThisServer(server, host)) {
                self.push_back(&host);
                continue;
            }
            if (countTry)
                state->LastTry = now();
            // Resolved here, so a resolver that cannot answer now keeps the
            // host for a later attempt instead of failing it for good.
            if (host.Addresses.empty() && !host.Host.empty() && host.Host[0] != '[') {
                if (lookups++ == kMxLookupLimit) {
                    limited = true;
                    break;
                }
                MxHost found;
                DWORD error = 0;
                HostLookup lookup = LookupHostAddresses(host.Host, &found, &error);
                if (lookup != HostLookup::Found) {
                    *text = "Can't interpret host name, or non-existant host (WS-Error: " +
                            std::to_string(error) + ")";
                    if (lookup == HostLookup::NotFound)
                        host.Status = MxFailed;
                    continue;
                }
                host.Addresses = found.Addresses;
                // Its name did not tell, its address does (localhost, an
                // address of this machine).
                if (IsThisServer(server, host)) {
                    self.push_back(&host);
                    continue;
                }
            }
            if (MxConnection* kept = mayReuse ? TakeKeptConnection(host) : nullptr) {
                CloseMxConnection(c);
                kept->Host = host.Host;
                return kept;
            }
            // One address at a time, so that each connection counts; a host
            // with none (a literal that does not parse) is left to the client.
            std::vector<uint32_t> tries = host.Addresses;
            if (tries.empty())
                tries.push_back(0);
            for (uint32_t address : tries) {
                if (connects == kMxAddressLimit || sessions == kMxSessionLimit) {
                    limited = true;
                    break;
                }
                ++connects;
                DWORD addresses[2] = {address, 0};
                DWORD outcome = TransientFailure;
                char reason[kConnectTextSize] = "";
                c->Smtp = OpenSmtpConnection(server, c->Log, host.Host.c_str(), addresses,
                                             host.Port, &outcome, reason, sizeof reason);
                if (c->Smtp != nullptr) {
                    AdjustActiveConnections(1);
                    c->Counted = true;
                    c->Host = host.Host;
                    in_addr peer{};
                    if (::inet_pton(AF_INET, GetSmtpConnectionAddress(c->Smtp), &peer) == 1)
                        c->Address = peer.s_addr;
                    c->Port = host.Port == 0 ? 25 : host.Port;
                    return c;
                }
                *text = reason;
                if (outcome == PermanentFailure)
                    host.Status = MxFailed;
                if (noPeerReached(reason)) {
                    if (outcome == PermanentFailure)
                        break;
                    continue;
                }
                // A peer answered and refused: its other addresses are the
                // same server.
                ++sessions;
                break;
            }
        }
        level = next;
    }
    // This server as the best host left: nothing can ever take the mail.
    bool looped = !self.empty();
    bool allFailed = !state->Hosts.empty();
    for (const MxHost& host : state->Hosts) {
        if (host.Status == MxFailed)
            continue;
        allFailed = false;
        if (looped && host.Preference <= self.front()->Preference &&
            std::find(self.begin(), self.end(), &host) == self.end())
            looped = false;
    }
    if (looped) {
        *status = DeliveryStatus{5, 4, 6};
        *text = "mail for " + state->Domain + " loops back to myself";
    } else {
        *status = allFailed ? DeliveryStatus{5, 3, 0} : DeliveryStatus{4, 4, 1};
    }
    CloseMxConnection(c);
    return nullptr;
}

} // namespace

void CloseMxConnection(MxConnection* c) {
    if (c == nullptr)
        return;
    if (c->Smtp != nullptr)
        CloseSmtpConnection(c->Smtp);
    if (c->Counted)
        AdjustActiveConnections(-1);
    XLogCloseRecord(c->Log);
    delete c;
}

void SendQueuedMessage(QueuedMessage* message, void* domainContext, void* connection) {
    const std::string domain = static_cast<const char*>(domainContext);
    auto* c = static_cast<MxConnection*>(connection);
    message->RemoteMta = c->Host;
    std::string path = BuildMessagePath(SpoolPaths.Holding, message->Message.MessageId, 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        logFileError(c, kMsgMessageFileNotOpened, path, message->Message.MessageId);
        if (error != ENOENT)
            return; // the file is there but cannot be read now: try again later
        if (!WriteDeadLetter(path, "Cannot open message file", nullptr, c->Log))
            return; // no room for its record yet
        for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next)
            r->Done = true;
        return;
    }
    char tail[5] = {};
    off_t size = ::lseek(fd, 0, SEEK_END);
    bool ended = size >= 5 && ::pread(fd, tail, 5, size - 5) == 5 &&
                 (std::memcmp(tail, "\r\n.\r\n", 5) == 0 || std::memcmp(tail + 2, "\n.\n", 3) == 0);
    if (!ended || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        logFileError(c, kMsgIncomingFileInvalid, path, message->Message.ReturnPath);
        if (!WriteDeadLetter(path, "Invalid message file", nullptr, c->Log))
            return; // no room for it in dead yet
        for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next)
            r->Done = true;
        return;
    }

    SmtpMessageInfo info{};
    info.ReversePath = message->Message.ReturnPath;
    info.EnvelopeId = message->Message.DsnEnvelopeId;
    info.ReturnContent = message->Message.DsnReturnContent == DSN_RETURN_HDRS   ? SMTP_RET_HDRS
                         : message->Message.DsnReturnContent == DSN_RETURN_FULL ? SMTP_RET_FULL
                                                                                : 0;
    info.MessageFile = fd;
    info.MessageFileName = path.c_str();
    info.AppendEndOfData = FALSE;
    info.Body8Bit = message->Message.Body8Bit != 0 ? TRUE : FALSE;
    // The queued list is in the reverse of the file's order; RCPTs go in file order.
    std::vector<SmtpRecipientInfo> recipients;
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next)
        if (!r->Done)
            recipients.insert(recipients.begin(), SmtpRecipientInfo{});
    size_t index = recipients.size();
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next) {
        if (r->Done)
            continue;
        SmtpRecipientInfo& s = recipients[--index];
        s.CallerWord = r;
        s.Address = r->Recipient.Recipient;
        s.Notify = r->Recipient.DsnNotify;
        s.Orcpt = r->Recipient.DsnOriginalRecipient;
        s.Outcome = TransientFailure;
        s.ReplyCode = -1;
    }
    for (size_t i = 0; i + 1 < recipients.size(); ++i)
        recipients[i].Next = &recipients[i + 1];
    info.Recipients = recipients.empty() ? nullptr : recipients.data();

    // Recipients the peer refused only for its limit per transaction go at
    // once in another transaction, round after round, until one refuses the
    // first recipient it is given: those left wait for the next attempt.
    LONG accepted = 0, total = 0;
    for (;;) {
        accepted = transmit(c, info, fd);
        SmtpRecipientInfo* first = info.Recipients;
        if (accepted > 0) {
            logTransmittedSummary(message, c, info);
            CountMessageSent();
            AddBytesSent(info.BytesSent);
            total += accepted;
        }
        std::vector<SmtpRecipientInfo*> left;
        for (SmtpRecipientInfo* s = first; s != nullptr; s = s->Next)
            if (pastRecipientLimit(*s))
                left.push_back(s);
        if (accepted <= 0 || first == nullptr || first->Outcome != Accepted || left.empty() ||
            DeliveryStopping())
            break;
        for (size_t i = 0; i < left.size(); ++i) {
            freeTexts(*left[i]);
            left[i]->Next = i + 1 < left.size() ? left[i + 1] : nullptr;
        }
        GlobalFree(info.FailedCommand);
        GlobalFree(info.ReplyText);
        info.FailedCommand = info.ReplyText = nullptr;
        info.Recipients = left.front();
    }
    ::close(fd);
    std::string report;
    if (total > 0) {
        report = "The message was successfully delivered to " + std::to_string(total) +
                 " recipient(s)\r\nat domain " + domain + ".\r\n";
    } else if (accepted == 0) {
        if (info.FailedCommand != nullptr)
            report += std::string("Sent:    ") + info.FailedCommand;
        if (info.ReplyText != nullptr)
            report += std::string("Received:") + info.ReplyText;
        if (report.empty())
            report = "No recipients were successfully delivered to.\r\n";
    } else {
        report = "I/O error encountered\r\n";
        if (info.FailedCommand != nullptr)
            report += std::string("during command: ") + info.FailedCommand;
    }
    if (accepted < 0)
        info.Status = DeliveryStatus{4, 4, 2};

    DWORD step = StepOutcome(message->Message.TryNumber, c->Schedule, c->DialupLimit);
    std::string label;
    bool prefixed = false;
    bool any = false;
    std::string infoText = info.ReplyText != nullptr ? trimLineEnd(info.ReplyText) : "";
    auto setLabel = [&](const char* name) {
        if (label.empty())
            label = name;
        else if (label != name)
            label = "Delivery status";
    };
    for (SmtpRecipientInfo& s : recipients) {
        auto* r = static_cast<QueuedRecipient*>(s.CallerWord);
        r->State = StatePending;
        std::string text = s.ReplyText != nullptr                    ? trimLineEnd(s.ReplyText)
                           : !infoText.empty() && infoText[0] != '2' ? infoText
                                                                     : "";
        if (s.Outcome == Accepted) {
            if (!IsDsnSupported(c->Smtp) && (r->Recipient.DsnNotify & DSN_NOTIFY_SUCCESS)) {
                r->State = StateRelayed;
                r->Status = s.Status.Class == 2 ? s.Status : DeliveryStatus{2, 0, 0};
                setLabel("Message relayed");
                any = true;
            }
        } else if (s.Outcome == TransientFailure && step == 1) {
            if (wants(r, DSN_NOTIFY_DELAY)) {
                r->State = StateDeferred;
                r->Status = pickStatus(4, s.Status, info.Status);
                r->RetryUntil = 0;
                r->Text = text;
                setLabel("Message delayed");
                any = true;
            }
        } else if (s.Outcome == TransientFailure && step == 2) {
            if (wants(r, DSN_NOTIFY_FAILURE)) {
                r->State = StateFailed;
                r->Status = DeliveryStatus{5, 4, 7};
                r->Text = text;
                setLabel("Delivery failure");
                any = true;
                if (!prefixed) {
                    report = "Failed to deliver to domain " + domain + " after " +
                             std::to_string(message->Message.TryNumber) +
                             " tries.\nLast error was:\n" + report;
                    prefixed = true;
                }
            }
            s.Outcome = PermanentFailure;
        } else if (s.Outcome == PermanentFailure) {
            if (wants(r, DSN_NOTIFY_FAILURE)) {
                r->State = StateFailed;
                // Accepted at RCPT and refused for good later (at the data):
                // a failure, never a success class.
                DWORD klass = replyClass(s.ReplyCode);
                r->Status = klass == 2 ? pickStatus(5, DeliveryStatus{}, info.Status)
                                       : pickStatus(klass, s.Status, info.Status);
                r->Text = text;
                setLabel("Delivery failure");
                any = true;
            }
        }
    }
    BOOL reportOk = TRUE;
    if (any)
        reportOk = BuildDeliveryReport(message, 0, nullptr, label.c_str(), report.c_str(), nullptr);
    for (SmtpRecipientInfo& s : recipients) {
        auto* r = static_cast<QueuedRecipient*>(s.CallerWord);
        if (s.Outcome == Accepted)
            r->Done = true;
        else if (s.Outcome == PermanentFailure)
            r->Done = reportOk != FALSE;
    }
    for (SmtpRecipientInfo& s : recipients)
        freeTexts(s);
    info.Recipients = nullptr;
    freeTexts(info);
    message->Message.LastTried = static_cast<DWORD>(now());
    message->Message.TryNumber += 1;
}

BOOL DeliverDomain(ServerHandle* server, DomainNode* node, DomainStateInfo* state,
                   const RetryScheduleEntry* schedule, DWORD dialupLimit) {
    const std::string& domain = node->Domain;
    bool scheduled = !node->Unscheduled;
    bool countTry = scheduled || (schedule == nullptr && IsDialupBusy());
    DWORD n = schedule != nullptr ? entryCount(schedule) : dialupLimit;
    auto giveUp = [&](const std::string& reason) {
        failDirectory(server, node->Path,
                      triesText(domain, state->TryCount) + "\nThe last error was:\n" + reason,
                      DeliveryStatus{4, 4, 7});
        return TRUE;
    };
    // A failed attempt counts, and may notify (never on a retry request).
    auto countFailure = [&](const std::string& reason, DeliveryStatus status) {
        state->LastFailure = reason;
        if (!scheduled)
            return FALSE;
        if (schedule != nullptr && state->TryCount < n &&
            schedule[state->TryCount].SendDelayNotice != 0)
            SendDelayNotice(server, node, state, status, schedule, reason);
        state->LastTry = now();
        state->TryCount += 1;
        return state->TryCount < n ? FALSE : giveUp(reason);
    };

    if (state->TryCount >= n) {
        failDirectory(server, node->Path, triesText(domain, state->TryCount),
                      DeliveryStatus{4, 4, 7});
        return TRUE;
    }
    ResolveMxList(server, state);
    if (state->Hosts.empty() && state->DnsFailure)
        return countFailure("DNS server could not be contacted or generated an unexpected response",
                            DeliveryStatus{4, 4, 3});
    if (state->Hosts.empty()) {
        failDirectory(server, node->Path, "Cannot resolve " + domain, DeliveryStatus{5, 4, 4});
        return TRUE;
    }
    if (BestMxIsLocal(server, state)) {
        if (IsDomainSuspended(server, domain.c_str(), FALSE)) {
            failDirectory(server, node->Path, "Domain " + domain + " is suspended.",
                          DeliveryStatus{5, 2, 1});
            return TRUE;
        }
        if (ScanQueueDirectory(server, node->Path, deliverLocally, nullptr, server))
            return TRUE;
        if (scheduled) {
            state->LastTry = now();
            state->TryCount += 1;
        }
        return FALSE;
    }
    DeliveryStatus status{};
    std::string text;
    MxConnection* c = ConnectToMx(server, state, countTry, &status, &text);
    if (c == nullptr) {
        if (status.Class == 5) {
            failDirectory(server, node->Path, text, status);
            return TRUE;
        }
        return countFailure(text, status);
    }
    state->TryCount = 0;
    c->Schedule = schedule;
    c->DialupLimit = dialupLimit;
    c->Server = server;
    c->State = state;
    auto* context = const_cast<char*>(domain.c_str());
    // Messages the router files here meanwhile go over the same connection,
    // round after round while new names come; a file that could not be
    // finished is left for the next attempt, never taken again at once.
    std::vector<std::string> names = ListFiles(node->Path, "RCP");
    std::set<std::string> seen(names.begin(), names.end());
    BOOL result = ProcessQueueDirectory(server, node->Path, SendQueuedMessage, context, c);
    while (result && !DeliveryStopping()) {
        names = ListFiles(node->Path, "RCP");
        size_t known = seen.size();
        seen.insert(names.begin(), names.end());
        if (seen.size() == known)
            break;
        result = ProcessQueueDirectory(server, node->Path, SendQueuedMessage, context, c);
    }
    KeepMxConnection(c);
    if (!result && scheduled) {
        state->LastTry = now();
        state->TryCount += 1;
    }
    return result;
}

} // namespace outbearer
