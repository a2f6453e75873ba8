// Webkeeper's exports (include/web_extension.h).
#include "web/frame/exports.h"
#include "web/webkeeper/webkeeper.h"

// Hands the extension class, its setter and its display name to the export macro.
MERVANE_WEB_EXTENSION_EXPORTS(webkeeper::CMailboxAdminExtension, webkeeper::SetExtension,
                              "Webkeeper Extension")
