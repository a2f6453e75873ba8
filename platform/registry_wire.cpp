// Frame reads and writes over a socket or pipe for the remote registry.
#include "platform/registry_wire.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace mvwire {

namespace {

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes: the count read (short only at end of input), -1 on failure.
ssize_t readAll(int fd, char* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

bool writeFrame(int fd, const std::string& body) {
    Writer head;
    head.u32(static_cast<uint32_t>(body.size()));
    return writeAll(fd, head.body().data(), 4) && writeAll(fd, body.data(), body.size());
}

int readFrame(int fd, std::string* body, uint32_t limit) {
    char head[4];
    ssize_t n = readAll(fd, head, 4);
    if (n == 0)
        return 0;
    if (n != 4)
        return -1;
    Reader r(std::string_view(head, 4));
    uint32_t size = r.u32();
    if (size > limit)
        return -1;
    body->resize(size);
    return readAll(fd, body->data(), size) == static_cast<ssize_t>(size) ? 1 : -1;
}

} // namespace mvwire
