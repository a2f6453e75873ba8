// The exported Qta functions: open the mailbox, work on its quota state, send the notices.
#include <cstdio>
#include <new>

#include "support/postkit/quota_internal.h"
#include "support/postkit/messages.h"

using namespace postkit::quota;

namespace {

// Each exported call opens the mailbox by name, works on it and reports through a BOOL plus the
// last error, with MailboxRef closing the handle on the way out. Calls that need usage load a
// QuotaState under the quota lock, then either release it or commit it. A delivery is charged
// before its message is put, while QtaUpdate books a change that has already happened. Between
// charge and put, or during a removal, a ledger hold keeps a count from the folder right until
// QtaSettle lets it go.
struct MailboxRef {
    MailboxHandle* Handle;
    ~MailboxRef() {
        if (Handle != nullptr) {
            // Kept across the close so that the caller still sees the error that made the function
            // fail, not one left by CloseMailbox.
            DWORD error = GetLastError();
            CloseMailbox(Handle);
            SetLastError(error);
        }
    }
};

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Runs an entry point's body; no exception leaves the library.
template <class Body> BOOL guarded(Body body) {
    // Callers come in through extern "C" functions, so a C++ exception must end here and become
    // FALSE with an error code.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // By the time a handler runs, the body's locals are destroyed, so MailboxRef has closed
        // the mailbox before this code is set.
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        return fail(ERROR_GEN_FAILURE);
    }
}

// The order of the inserts belongs to the message text: mailbox, domain, error code, function
// name. Null names go in as empty strings.
void logOpenFailure(ServerHandle* server, LogRecord* record, const char* domain,
                    const char* mailbox, DWORD error) {
    const DWORD destinations = logDestinations(server, "ErrorGeneral");
    char code[16];
    std::snprintf(code, sizeof code, "%lu", static_cast<unsigned long>(error));
    const char* inserts[4] = {mailbox != nullptr ? mailbox : "", domain != nullptr ? domain : "",
                              code, "QtaIncrement"};
    XLogAppendToRecordArray(LOG_TYPE_ERR, record, destinations, postkit::kMsgMailboxOpenFailed, 4,
                            inserts);
}

} // namespace

extern "C" BOOL QtaIsUserPrivileged(ServerHandle* server, const char* domain, const char* mailbox,
                                    DWORD* privilege) {
    if (privilege == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    *privilege = 0;
    return guarded([&]() -> BOOL {
        MailboxRef ref{OpenMailbox(server, mailbox, domain)};
        if (ref.Handle == nullptr)
            return FALSE;
        // Levels 0 and 1 both come out as 0, and higher ones pass unchanged: a stored 1 gives 0, a
        // stored 3 gives 3. TRUE only says that the level was read.
        DWORD value = mailboxDword(ref.Handle, "Privilege", 0);
        *privilege = value >= 2 ? value : 0;
        return TRUE;
    });
}

// The results are zeroed before the mailbox is opened, so a call that fails there leaves zeros and
// not old values.
extern "C" BOOL QtaGetQuotas(ServerHandle* server, const char* domain, const char* mailbox,
                             LONG* warning, LONG* limit, DWORD* usedKb, DWORD* messages,
                             DWORD* totalKb) {
    if (warning == nullptr || limit == nullptr || usedKb == nullptr || messages == nullptr ||
        totalKb == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    *warning = *limit = 0;
    *usedKb = *messages = *totalKb = 0;
    return guarded([&]() -> BOOL {
        MailboxRef ref{OpenMailbox(server, mailbox, domain)};
        if (ref.Handle == nullptr)
            return FALSE;
        QuotaState state;
        readQuotaState(server, ref.Handle, state, false);
        // The lock is given up before the figures are copied out; the fields of `state` stay
        // readable after the release, which QtaCheck relies on too.
        releaseQuotaState(state);
        *warning = static_cast<LONG>(state.Warning);
        *limit = static_cast<LONG>(state.Limit);
        *usedKb = state.MsgSize;
        *messages = state.NoMsgs;
        *totalKb = state.TotSize;
        return TRUE;
    });
}

// Reads the two values straight from the mailbox, without a QuotaState and so without the lock or
// resolved levels. QtaGetQuotas gives the levels in force instead.
extern "C" BOOL QtaGetStoredQuotas(ServerHandle* server, const char* domain, const char* mailbox,
                                   LONG* warning, LONG* limit) {
    if (warning == nullptr || limit == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    *warning = *limit = 0;
    return guarded([&]() -> BOOL {
        MailboxRef ref{OpenMailbox(server, mailbox, domain)};
        if (ref.Handle == nullptr)
            return FALSE;
        *warning = static_cast<LONG>(mailboxDword(ref.Handle, "QuotaTrigger", 0xFFFFFFFFu));
        *limit = static_cast<LONG>(mailboxDword(ref.Handle, "QuotaLimit", 0xFFFFFFFFu));
        return TRUE;
    });
}

// Negative arguments are stored as their unsigned pattern: -1 becomes 0xFFFFFFFF, the value
// QtaGetStoredQuotas passes as its default.
extern "C" BOOL QtaSetQuotas(ServerHandle* server, const char* domain, const char* mailbox,
                             LONG warning, LONG limit) {
    return guarded([&]() -> BOOL {
        MailboxRef ref{OpenMailbox(server, mailbox, domain)};
        if (ref.Handle == nullptr)
            return FALSE;
        QuotaState state;
        readQuotaState(server, ref.Handle, state);
        if (static_cast<DWORD>(warning) == state.StoredTrigger &&
            static_cast<DWORD>(limit) == state.StoredLimit) {
            // Unchanged values succeed without a write. Each normal path ends in exactly one of
            // releaseQuotaState and commitQuotaState; a new early return must keep to that.
            releaseQuotaState(state);
            return TRUE;
        }
        state.StoredTrigger = static_cast<DWORD>(warning);
        state.StoredLimit = static_cast<DWORD>(limit);
        // readQuotaState worked the levels out from the old stored values, so they are resolved
        // again before the commit.
        resolveLevels(server, ref.Handle, state);
        state.Changed = true;
        return commitQuotaState(server, ref.Handle, state) ? TRUE : FALSE;
    });
}

extern "C" BOOL QtaUpdate(ServerHandle* server, const char* domain, const char* mailbox,
                          LONG bytesChange, LONG messagesChange) {
    // Returns before the mailbox is opened, so an empty change succeeds even for a name that does
    // not exist.
    if (bytesChange == 0 && messagesChange == 0)
        return TRUE;
    return guarded([&]() -> BOOL {
        MailboxRef ref{OpenMailbox(server, mailbox, domain)};
        if (ref.Handle == nullptr)
            return FALSE;
        QuotaState state;
        readLevels(server, ref.Handle, state);
        lockCounters(server, ref.Handle, state);
        // KB rounded up in magnitude, keeping the sign: -1 byte takes 1 KB off.
        int64_t bytes = bytesChange;
        // Negated in 64 bits, because the lowest 32-bit value has no positive counterpart:
        // -2147483648 becomes 2147483648.
        int64_t kb = static_cast<int64_t>(kbOf(static_cast<uint64_t>(bytes < 0 ? -bytes : bytes)));
        if (bytes < 0)
            kb = -kb;
        // A change is passed once made (a message put or removed): a count
        // from the folder holds it already.
        if (!state.Recounted)
            addUsage(state, kb, messagesChange);
        return commitQuotaState(server, ref.Handle, state) ? TRUE : FALSE;
    });
}

// The caller's ticket for one ledger slot. holdChange allocates it, the caller owns it, and
// QtaSettle frees both ticket and slot.
struct QtaInFlight {
    int Slot;
};

namespace {

// Holds a change of the mailbox in the ledger (under the quota mutex, which
// `state` holds): what a count from the folder adds until it is let go.
QtaInFlight* holdChange(MailboxHandle* mailbox, int64_t kb, int64_t messages) {
    // Null means that no hold was made, for want of an inbox path, a free slot or memory; callers
    // carry on without one.
    std::string inbox = inboxDirectory(mailbox);
    if (inbox.empty())
        return nullptr;
    int slot = holdInFlight(ledgerKey(inbox), kb, messages);
    if (slot < 0)
        return nullptr;
    auto* held = new (std::nothrow) QtaInFlight{slot};
    // Without a ticket nobody could settle the slot later, so it is given back here.
    if (held == nullptr)
        releaseInFlight(slot);
    return held;
}

// `accepted` is read as well as written. A caller that passes 1 has the charge made even if it
// does not fit, and skips the count from the folder. A refusal leaves the caller's value as it was
// and can still return TRUE, so the caller must set it beforehand and look at it afterwards.
BOOL increment(ServerHandle* server, const char* domain, const char* mailbox, DWORD bytes,
               DWORD messages, DWORD* accepted, LogRecord* record, QtaInFlight** inFlight) {
    if (accepted == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guarded([&]() -> BOOL {
        MailboxRef ref{OpenMailbox(server, mailbox, domain)};
        if (ref.Handle == nullptr) {
            // Taken before logging, which may change the last error; fail() then puts it back.
            DWORD error = GetLastError();
            if (record != nullptr)
                logOpenFailure(server, record, domain, mailbox, error);
            return fail(error);
        }
        QuotaState state;
        readLevels(server, ref.Handle, state);
        // Read outside a transaction: a refusal writes nothing unless it
        // counted from the folder.
        lockCounters(server, ref.Handle, state, false);
        // Charged before the message is put: a count from the folder does
        // not hold it yet, but the ledger does until it is put.
        if (fits(state, bytes) ||
            (*accepted != 1 && countBeforeRefusal(ref.Handle, state) && fits(state, bytes)))
            *accepted = 1;
        if (*accepted == 1) {
            const int64_t kb = static_cast<int64_t>(kbOf(bytes));
            addUsage(state, kb, messages);
            // The hold is made before the commit, while `state` still has the mutex, so no count
            // can slip in between charge and hold.
            if (inFlight != nullptr)
                *inFlight = holdChange(ref.Handle, kb, messages);
        }
        // Reached on a refusal too, since the lock must be given up. If it fails after a charge,
        // `*inFlight` may already be set, so the caller settles whatever ticket it got, not just
        // after TRUE.
        return commitQuotaState(server, ref.Handle, state) ? TRUE : FALSE;
    });
}

} // namespace

extern "C" BOOL QtaIncrement(ServerHandle* server, const char* domain, const char* mailbox,
                             DWORD bytes, DWORD messages, DWORD* accepted, LogRecord* record) {
    return increment(server, domain, mailbox, bytes, messages, accepted, record, nullptr);
}

// `*inFlight` is cleared first, so it is null after an early failure, a refusal or a hold that
// could not be made.
extern "C" BOOL QtaIncrementInFlight(ServerHandle* server, const char* domain, const char* mailbox,
                                     DWORD bytes, DWORD messages, DWORD* accepted,
                                     LogRecord* record, QtaInFlight** inFlight) {
    if (inFlight == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    *inFlight = nullptr;
    return increment(server, domain, mailbox, bytes, messages, accepted, record, inFlight);
}

// Holds a removal's size and count as positive amounts without touching the counters: a count from
// the folder taken meanwhile still includes what has left it. Null covers both nothing to hold and
// failure.
extern "C" QtaInFlight* QtaRemovalInFlight(ServerHandle* server, const char* domain,
                                           const char* mailbox, ULONGLONG chargedBytes,
                                           DWORD messages) {
    if (chargedBytes == 0 && messages == 0)
        return nullptr;
    try {
        MailboxRef ref{OpenMailbox(server, mailbox, domain)};
        if (ref.Handle == nullptr)
            return nullptr;
        QuotaState state;
        readLevels(server, ref.Handle, state);
        lockCounters(server, ref.Handle, state, false);
        QtaInFlight* held = holdChange(ref.Handle, static_cast<int64_t>(kbOf(chargedBytes)),
                                       static_cast<int64_t>(messages));
        // Counts the hold made from the folder are written as ever.
        commitQuotaState(server, ref.Handle, state);
        return held;
    } catch (...) {
        return nullptr;
    }
}

// Takes null, so callers can settle without checking. The ticket is gone afterwards and must not
// be used twice.
extern "C" void QtaSettle(QtaInFlight* inFlight) {
    if (inFlight == nullptr)
        return;
    releaseInFlight(inFlight->Slot);
    delete inFlight;
}

namespace {
// Counts the mailbox from its folder before a refusal (countBeforeRefusal)
// and writes the counts, which `state` keeps; true when it counted.
bool countAndStore(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state) {
    readQuotaState(server, mailbox, state, false);
    // If the read has already counted from the folder, the second count is skipped.
    if (state.Recounted || countBeforeRefusal(mailbox, state)) {
        commitQuotaState(server, mailbox, state);
        return true;
    }
    releaseQuotaState(state);
    return false;
}
} // namespace

// Charges nothing and leans towards acceptance: a mailbox that cannot be opened, or an exception,
// gives TRUE.
extern "C" BOOL QtaCheck(ServerHandle* server, const char* domain, const char* mailbox,
                         DWORD bytes) {
    try {
        MailboxRef ref{OpenMailbox(server, mailbox, domain)};
        if (ref.Handle == nullptr)
            return TRUE;
        QuotaState state;
        readQuotaState(server, ref.Handle, state, false);
        releaseQuotaState(state);
        if (fits(state, bytes))
            return TRUE;
        // The first state has given up its lock, so a new one is read. Only a message that seems
        // not to fit pays for the folder count.
        QuotaState counted;
        return countAndStore(server, ref.Handle, counted) && fits(counted, bytes) ? TRUE : FALSE;
    } catch (...) {
        return TRUE;
    }
}

// TRUE says that the counts now come from the folder, not that there is room. Unlike in QtaCheck,
// failure gives FALSE.
extern "C" BOOL QtaCountBeforeRefusal(ServerHandle* server, const char* domain,
                                      const char* mailbox) {
    try {
        MailboxRef ref{OpenMailbox(server, mailbox, domain)};
        QuotaState state;
        return ref.Handle != nullptr && countAndStore(server, ref.Handle, state) ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}
