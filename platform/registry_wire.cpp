// Frame reads and writes over a socket or pipe for the remote registry.
#include "platform/registry_wire.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace mvwire {

namespace {

int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits until fd is ready for `events` before the deadline (-1: none);
// false when the deadline passed first.
bool ready(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline < 0 ? 60000 : deadline - nowMs();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // the read or write reports the failure
    }
}

int64_t deadlineOf(int timeoutMs) {
    return timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
}

// No write waits past the deadline, whatever the descriptor's own mode: a
// socket's send does not wait at all; a pipe that polls writable has room
// for PIPE_BUF bytes at least, so a write of no more never waits.
bool writeAll(int fd, const char* data, size_t size, int64_t deadline) {
    bool socket = true;
    while (size > 0) {
        if (!ready(fd, POLLOUT, deadline))
            return false;
        ssize_t n = -1;
        if (socket) {
            n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            socket = !(n < 0 && errno == ENOTSOCK);
        }
        if (!socket)
            n = write(fd, data, std::min<size_t>(size, PIPE_BUF));
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes: the count read (short only at end of input), -1
// on failure, kTimedOut past the deadline.
ssize_t readAll(int fd, char* data, size_t size, int64_t deadline) {
    size_t got = 0;
    while (got < size) {
        if (!ready(fd, POLLIN, deadline))
            return kTimedOut;
        ssize_t n = read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        // A peer gone with our request unread resets rather than ends.
        if (n < 0 && errno == ECONNRESET && got == 0)
            break;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

bool writeFrame(int fd, const std::string& body, int timeoutMs) {
    int64_t deadline = deadlineOf(timeoutMs);
    Writer head;
    head.u32(static_cast<uint32_t>(body.size()));
    return writeAll(fd, head.body().data(), 4, deadline) &&
           writeAll(fd, body.data(), body.size(), deadline);
}

int readFrame(int fd, std::string* body, uint32_t limit, int timeoutMs) {
    int64_t deadline = deadlineOf(timeoutMs);
    char head[4];
    ssize_t n = readAll(fd, head, 4, deadline);
    if (n == 0)
        return 0;
    if (n == kTimedOut)
        return kTimedOut;
    if (n != 4)
        return -1;
    Reader r(std::string_view(head, 4));
    uint32_t size = r.u32();
    if (size > limit)
        return -1;
    body->resize(size);
    n = readAll(fd, body->data(), size, deadline);
    return n == static_cast<ssize_t>(size) ? 1 : n == kTimedOut ? kTimedOut : -1;
}

} // namespace mvwire
