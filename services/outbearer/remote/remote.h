/*
 * remote.h - the delivery agent's remote delivery by SMTP: one attempt for a
 * domain's queue folder (the DeliveryHooks entry), the connection to the
 * first mail host that answers, each message sent, and the outcomes given
 * to recipients not yet done (failures, delay notices).
 *
 * Who includes it: the start (which plugs DeliverDomain in) and its tests.
 *
 * Threads: delivery threads, one domain directory each; a connection
 * belongs to its attempt.
 */
#ifndef MERVANE_OUTBEARER_REMOTE_H
#define MERVANE_OUTBEARER_REMOTE_H

#include <cstdint>
#include <string>

#include "postkit_log.h"
#include "postkit_smtp.h"
#include "services/framework/service_config.h"
#include "services/outbearer/queue/domain_queue.h"
#include "services/outbearer/queue/records.h"

namespace outbearer {

/* ---- Remote delivery (remote.cpp) ---------------------------------------------- */
/* Transactions one connection carries before it is closed and another opened. */
inline constexpr DWORD kMessagesPerConnection = 100;
/* Per ConnectToMx, in order of preference: host names looked up, addresses
 * connected to, and peers reached (a TCP connection whose greeting or EHLO
 * failed); the hosts after them wait for the next attempt. */
inline constexpr DWORD kMxLookupLimit = 5;
inline constexpr DWORD kMxAddressLimit = 5;
inline constexpr DWORD kMxSessionLimit = 2;
/* One outgoing connection of an attempt (ConnectToMx / CloseMxConnection):
 * every message of the attempt goes over it. One the peer drops or closes
 * (421) after a transaction is opened afresh for the next message, which is
 * sent again over the new one without counting as a try. */
struct MxConnection {
    LogRecord* Log = nullptr;
    SmtpClientConnection* Smtp = nullptr;
    bool Counted = false; /* in the active-connections gauge */
    LoggingFlags Logging{};
    const RetryScheduleEntry* Schedule = nullptr; /* none for a dial-up domain */
    DWORD DialupLimit = 0;
    std::string Host;
    /* For opening it again: none in a connection made by hand (tests). */
    ServerHandle* Server = nullptr;
    DomainStateInfo* State = nullptr;
    DWORD Transactions = 0; /* carried by the current SMTP connection */
    uint32_t Address = 0;   /* the peer's, network order (0: unknown) */
    WORD Port = 25;
};
/* What a whole-directory handler gives every recipient not yet done. */
struct DeliveryOutcome {
    std::string Text;
    DWORD RetryUntil = 0;
    DeliveryStatus Status{};
    DWORD State = StatePending;
};
/* 0 keep trying, 1 notice step, 2 give up, for a message's Try-number. */
DWORD StepOutcome(DWORD tryNumber, const RetryScheduleEntry* schedule, DWORD dialupLimit);
/* One attempt for the node's directory (the DeliveryHooks entry): TRUE when
 * the directory is finished, FALSE when recipients remain; updates the
 * state's try count, last try, last failure and hosts. */
BOOL DeliverDomain(ServerHandle* server, DomainNode* node, DomainStateInfo* state,
                   const RetryScheduleEntry* schedule, DWORD dialupLimit);
/* The first usable host in order of preference that answers (a connection
 * kept from an earlier attempt when there is one to it), within the limits
 * above, or NULL with the status and the last failure's text: 5.4.6 "mail
 * for DOMAIN loops back to myself" when a host is this server and no other
 * host as preferred is left, 5.3.0 when every host failed for good, else
 * 4.4.1. Hosts less preferred than this server are never tried. */
MxConnection* ConnectToMx(ServerHandle* server, DomainStateInfo* state, bool countTry,
                          DeliveryStatus* status, std::string* text);
void CloseMxConnection(MxConnection* connection);
/* ProcessQueueDirectory handler: context1 the domain (char*), context2 the
 * MxConnection. */
void SendQueuedMessage(QueuedMessage* message, void* domain, void* connection);
/* ScanQueueDirectory handlers: context1 a DeliveryOutcome. */
void FailAllRecipients(QueuedMessage* message, void* outcome, void* unused);
void MarkDelayed(QueuedMessage* message, void* outcome, void* unused);
void SendDelayNotice(ServerHandle* server, DomainNode* node, const DomainStateInfo* state,
                     DeliveryStatus status, const RetryScheduleEntry* schedule,
                     const std::string& reason);

} // namespace outbearer

#endif
