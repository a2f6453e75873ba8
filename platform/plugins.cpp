// Loading plug-ins by absolute path from the plug-in folder.
#include "platform/plugins.h"

#include <dlfcn.h>
#include <string>

#include "platform/boundary.h"
#include "platform/names.h"
#include "platform/root.h"

// Loads a module from a bare file name: the name check comes first, so the joined path names a
// direct entry of the plug-in folder, and a non-absolute folder is refused because dlopen would
// resolve it against the current directory.
extern "C" HMODULE MvLoadPlugin(const char* fileName) {
    return mv::guard<HMODULE>(nullptr, [&]() -> HMODULE {
        if (!MvIsSafeComponent(fileName))
            return mv::failNull<void>(ERROR_INVALID_PARAMETER);
        const char* folder = MvGetPluginDir();
        if (folder == nullptr || folder[0] != '/')
            return mv::failNull<void>(ERROR_MOD_NOT_FOUND);
        std::string path = std::string(folder) + "/" + fileName;
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            return mv::failNull<void>(ERROR_MOD_NOT_FOUND);
        return module;
    });
}
