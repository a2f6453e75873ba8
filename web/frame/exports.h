/*
 * exports.h - the three exports of a web extension (include/web_extension.h)
 * over its one instance, written once for every extension.
 *
 * Who includes it: an extension's exports.cpp, which says
 *     MERVANE_WEB_EXTENSION_EXPORTS(Extension, publish, "description")
 * once. Extension has a static Start() answering a std::unique_ptr (null on
 * failure, the last error set) and HandleRequest(block); publish(instance)
 * hands the instance to the extension's commands (nullptr at the end).
 *
 * Threads: the host calls GetExtensionVersion and TerminateExtension alone;
 * HttpExtensionProc from any thread between them.
 *
 * Errors: nothing escapes to the host: an exception becomes the export's
 * failure value with the last error (platform/boundary.h guard).
 */
#ifndef MERVANE_WEB_FRAME_EXPORTS_H
#define MERVANE_WEB_FRAME_EXPORTS_H

#include <cstring>
#include <memory>

#include "platform/boundary.h"
#include "web/frame/web_request.h"

namespace webframe {

template <typename Extension> class ExtensionExports {
  public:
    ExtensionExports(const char* description, void (*publish)(Extension*))
        : description_(description), publish_(publish) {}

    // The instance is started by the first call.
    BOOL Version(WebExtensionVersion* version) {
        return mv::guard(FALSE, [&]() -> BOOL {
            if (version == nullptr || version->Size != WEB_EXTENSION_VERSION_SIZE)
                return mv::fail(ERROR_INVALID_PARAMETER);
            if (!extension_) {
                extension_ = Extension::Start();
                if (!extension_)
                    return FALSE;
                publish_(extension_.get());
            }
            version->Version = WEB_EXTENSION_INTERFACE_VERSION;
            strncpy(version->Description, description_, sizeof version->Description - 1);
            version->Description[sizeof version->Description - 1] = '\0';
            return TRUE;
        });
    }

    DWORD Handle(WebExtensionControlBlock* block) {
        return mv::guard(static_cast<DWORD>(WEB_STATUS_ERROR), [&]() -> DWORD {
            if (block == nullptr || block->Size != WEB_EXTENSION_CONTROL_BLOCK_SIZE ||
                !extension_) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return WEB_STATUS_ERROR;
            }
            return extension_->HandleRequest(block);
        });
    }

    // Delayed replies are sent before the instance goes.
    BOOL Terminate() {
        return mv::guard(FALSE, [&]() -> BOOL {
            StopDelayedReplies();
            publish_(nullptr);
            extension_.reset();
            return TRUE;
        });
    }

  private:
    const char* description_;
    void (*publish_)(Extension*);
    std::unique_ptr<Extension> extension_;
};

} // namespace webframe

#define MERVANE_WEB_EXTENSION_EXPORTS(Extension, publish, description)                             \
    namespace {                                                                                    \
    webframe::ExtensionExports<Extension> g_exports(description, publish);                         \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) BOOL GetExtensionVersion(                    \
        WebExtensionVersion* version) {                                                            \
        return g_exports.Version(version);                                                         \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) DWORD HttpExtensionProc(                     \
        WebExtensionControlBlock* block) {                                                         \
        return g_exports.Handle(block);                                                            \
    }                                                                                              \
    extern "C" __attribute__((visibility("default"))) BOOL TerminateExtension(DWORD) {             \
        return g_exports.Terminate();                                                              \
    }

#endif
