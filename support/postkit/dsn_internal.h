// dsn_internal.h - the texts of delivery status notifications, shared by
// Postkit's DSN writer and its tests (internal to Postkit). Pure functions.
#ifndef MERVANE_POSTKIT_DSN_INTERNAL_H
#define MERVANE_POSTKIT_DSN_INTERNAL_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "postkit_smtp.h"

namespace postkit::dsn {

// "5.1.1 (Permanent failure - addressing: bad destination mailbox address)".
std::string statusText(const DeliveryStatus& status);

// "failed", "delayed", ... or "unknown".
const char* actionText(DWORD action);

// A boundary from 16 random bytes ("=_" and 32 hex digits); "" when the
// system gives no random bytes.
std::string randomBoundary();

// Whether a line of text (CRLF or LF lines, as it will stand in the message)
// begins with "--" and the boundary, which a MIME reader would take as a
// delimiter.
bool opensLineWith(std::string_view text, std::string_view boundary);

// The first boundary from next that opens no line of the texts; a few are
// tried, "" when none fits (or next gives "").
std::string pickBoundary(const std::vector<std::string_view>& texts,
                         const std::function<std::string()>& next = randomBoundary);

} // namespace postkit::dsn

#endif
