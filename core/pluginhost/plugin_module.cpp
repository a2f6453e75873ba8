// A plug-in's module: loading it by number, the init handshake and its string table.
#include <cstdio>
#include <cstring>

#include "core/pluginhost/plugin_host.h"
#include "platform/plugins.h"

namespace pluginhost {

// Turns a plug-in number into a loaded module, agrees the interface version with it and reads
// texts from its exported table. PluginSet calls openPlugin, then initPlugin, and closes the
// module itself when the handshake fails.
void* openPlugin(const char* fileFormat, int number, std::string& fileName) {
    char file[64];
    std::snprintf(file, sizeof file, fileFormat, number);
    fileName = file;
    return MvLoadPlugin(file);
}

bool initPlugin(BOOL (*init)(PluginInitBlock*), PluginInitBlock& block) {
    block = PluginInitBlock{};
    block.Size = PLUGIN_INIT_BLOCK_SIZE;
    block.RequestedVersion = MV_PLUGIN_INTERFACE_VERSION;
    block.InterfaceTag = MV_PLUGIN_INTERFACE_TAG;
    return init(&block) && block.Version == MV_PLUGIN_INTERFACE_VERSION;
}

BOOL pluginString(HMODULE module, DWORD id, char* buffer, DWORD size) {
    if (module == nullptr || buffer == nullptr || size == 0)
        return mv::fail(ERROR_INVALID_PARAMETER);
    buffer[0] = '\0';
    auto* table = static_cast<const PluginStringEntry*>(dlsym(module, MV_PLUGIN_STRINGS_SYMBOL));
    if (table == nullptr)
        return mv::fail(ERROR_NOT_FOUND);
    // The table has no count; an entry with a null Text ends it.
    for (; table->Text != nullptr; ++table) {
        if (table->Id != id)
            continue;
        size_t length = std::strlen(table->Text);
        // One byte stays free for the terminator: with size 4, "abc" fits whole, while "abcd" is
        // cut to "abc" and answers ERROR_MORE_DATA.
        size_t copied = length < size ? length : size - 1;
        std::memcpy(buffer, table->Text, copied);
        buffer[copied] = '\0';
        return copied == length ? TRUE : mv::fail(ERROR_MORE_DATA);
    }
    return mv::fail(ERROR_NOT_FOUND);
}

} // namespace pluginhost
