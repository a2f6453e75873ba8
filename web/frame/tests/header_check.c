/* The extension interface compiles as plain C. */
#include "web_extension.h"

int webExtensionHeaderCheck(void);

int webExtensionHeaderCheck(void) {
    WebExtensionVersion version = {.Size = WEB_EXTENSION_VERSION_SIZE, .Description = "x"};
    WebExtensionControlBlock block = {.Size = WEB_EXTENSION_CONTROL_BLOCK_SIZE};
    return (int)(version.Size + block.Size + WEB_STATUS_PENDING);
}
