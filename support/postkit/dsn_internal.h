// dsn_internal.h - the texts of delivery status notifications, shared by
// Postkit's DSN writer and its tests (internal to Postkit). Pure functions.
#ifndef MERVANE_POSTKIT_DSN_INTERNAL_H
#define MERVANE_POSTKIT_DSN_INTERNAL_H

#include <string>

#include "postkit_smtp.h"

namespace postkit::dsn {

// "5.1.1 (Permanent failure - addressing: bad destination mailbox address)".
std::string statusText(const DeliveryStatus& status);

// "failed", "delayed", ... or "unknown".
const char* actionText(DWORD action);

} // namespace postkit::dsn

#endif
