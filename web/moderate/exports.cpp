// moderate's exports (include/web_extension.h).
#include <cstring>
#include <memory>

#include "platform/boundary.h"
#include "web/frame/web_request.h"
#include "web/moderate/moderate.h"

namespace {

std::unique_ptr<moderate::CModerationExtension> extension;

} // namespace

extern "C" __attribute__((visibility("default"))) BOOL
GetExtensionVersion(WebExtensionVersion* version) {
    return mv::guard(FALSE, [&]() -> BOOL {
        if (version == nullptr || version->Size != WEB_EXTENSION_VERSION_SIZE)
            return mv::fail(ERROR_INVALID_PARAMETER);
        if (!extension) {
            extension = moderate::CModerationExtension::Start();
            if (!extension)
                return FALSE;
            moderate::SetExtension(extension.get());
        }
        version->Version = WEB_EXTENSION_INTERFACE_VERSION;
        strncpy(version->Description, "Mail list moderation ISAPI DLL",
                sizeof version->Description - 1);
        version->Description[sizeof version->Description - 1] = '\0';
        return TRUE;
    });
}

extern "C" __attribute__((visibility("default"))) DWORD
HttpExtensionProc(WebExtensionControlBlock* block) {
    return mv::guard(static_cast<DWORD>(WEB_STATUS_ERROR), [&]() -> DWORD {
        if (block == nullptr || block->Size != WEB_EXTENSION_CONTROL_BLOCK_SIZE || !extension) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WEB_STATUS_ERROR;
        }
        return extension->HandleRequest(block);
    });
}

extern "C" __attribute__((visibility("default"))) BOOL TerminateExtension(DWORD) {
    return mv::guard(FALSE, [&]() -> BOOL {
        webframe::StopDelayedReplies();
        moderate::SetExtension(nullptr);
        extension.reset();
        return TRUE;
    });
}
