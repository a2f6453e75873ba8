// Writing a whole buffer to a file, for the spool and notification writers.
#include <cerrno>
#include <unistd.h>

#include "platform/win32.h"
#include "spool_internal.h"

namespace postkit {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace postkit
