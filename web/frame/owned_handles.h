/*
 * owned_handles.h - the managers' handles held by the extensions' pages and
 * commands, closed (or freed) when they go out of scope.
 *
 * Who includes it: the web extensions' sources; header-only, so only an
 * extension that names a handle links the manager that closes it.
 */
#ifndef MERVANE_WEB_FRAME_OWNED_HANDLES_H
#define MERVANE_WEB_FRAME_OWNED_HANDLES_H

#include <memory>

#include "basekit.h"
#include "cofferhub.h"
#include "realmhub.h"
#include "rosterhub.h"

namespace webframe {

struct MailboxClose {
    void operator()(MailboxHandle* mailbox) const { CloseMailbox(mailbox); }
};
struct DomainClose {
    void operator()(DomainHandle* domain) const { CloseDomain(domain); }
};
struct ListClose {
    void operator()(MailingListHandle* list) const { CloseMailingList(list); }
};
struct AddressListFree {
    void operator()(AddressRecord* list) const { FreeAddressList(list); }
};

using OwnedMailbox = std::unique_ptr<MailboxHandle, MailboxClose>;
using OwnedDomain = std::unique_ptr<DomainHandle, DomainClose>;
using OwnedList = std::unique_ptr<MailingListHandle, ListClose>;
using OwnedAddressList = std::unique_ptr<AddressRecord, AddressListFree>;

} // namespace webframe

#endif
