// Creates a service's spool folders and checks that they take new files.
#include "services/framework/spool_directory.h"
#include "services/framework/messages.h"

#include "basekit.h"
#include "services/framework/service_config.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// An unnamed file shows that the folder is writable without leaving a name
// behind for the delivery agent or a crash to find.
DWORD probeWritable(const char* path) {
    int fd = open(path, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR)
        return Win32FromErrno(errno);
    // File systems without unnamed files: a named probe removed at once.
    std::string probe = std::string(path) + "/.mvprobe-" + std::to_string(getpid());
    fd = open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return Win32FromErrno(errno);
    close(fd);
    unlink(probe.c_str());
    return 0;
}

} // namespace

BOOL PrepareSpoolFolder(ServerHandle* server, const char* path) {
    DWORD error = 0;
    if (path == nullptr || *path == '\0')
        error = ERROR_PATH_NOT_FOUND;
    else if (!CreateDirectoryPath(path))
        error = GetLastError() != 0 ? GetLastError() : ERROR_PATH_NOT_FOUND;
    else
        error = probeWritable(path);
    if (error == 0)
        return TRUE;
    std::string code = std::to_string(static_cast<long>(error));
    LogServiceError(server, kMsgCreateDirectoryFailed, path != nullptr ? path : "", code.c_str());
    SetLastError(error);
    return FALSE;
}

BOOL CreateSpoolDirectory(ServerHandle* server) {
    return PrepareSpoolFolder(server, SpoolPaths.Root);
}
