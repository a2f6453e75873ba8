// moderate's exports (include/web_extension.h).
#include "web/frame/exports.h"
#include "web/moderate/moderate.h"

// SetExtension stores the pointer that Extension() hands to the command handlers.
MERVANE_WEB_EXTENSION_EXPORTS(moderate::CModerationExtension, moderate::SetExtension,
                              "Mail list moderation ISAPI DLL")
