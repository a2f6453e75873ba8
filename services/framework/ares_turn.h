/*
 * ares_turn.h - one turn of a c-ares channel's event loop: wait for the
 * channel's sockets (and for one descriptor of the caller's, such as a
 * wake-up eventfd, when given) until its next time-out, a second at most,
 * then let c-ares read, write and time out whatever is due.
 *
 * Who includes it: the services that resolve names with c-ares (the SMTP
 * receiver's DNS thread, the delivery agent's DNS client); they link c-ares
 * themselves. Header-only and stateless: call it on the one thread that owns
 * the channel. Errors: none here; c-ares ends every query through its
 * callback, a failed poll is a turn with nothing ready.
 */
#ifndef MERVANE_FRAMEWORK_ARES_TURN_H
#define MERVANE_FRAMEWORK_ARES_TURN_H

#include <ares.h>
#include <poll.h>
#include <sys/time.h>
#include <vector>

/* One turn; own->revents tells whether the caller's descriptor is ready. */
inline void RunAresTurn(ares_channel channel, pollfd* own = nullptr) {
    std::vector<pollfd> fds;
    if (own != nullptr)
        fds.push_back({own->fd, own->events, 0});
    size_t first = fds.size();
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(mask, i))
            events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(mask, i))
            events |= POLLOUT;
        if (events != 0)
            fds.push_back({sockets[i], events, 0});
    }
    timeval limit{1, 0};
    timeval wait{};
    // With no query pending c-ares hands back the limit and leaves `wait`
    // untouched: read the time-out through the pointer it returns.
    const timeval* due = ares_timeout(channel, &limit, &wait);
    int ms = static_cast<int>(due->tv_sec * 1000 + due->tv_usec / 1000);
    ::poll(fds.data(), fds.size(), ms < 1 ? 1 : ms);
    if (own != nullptr)
        own->revents = fds[0].revents;
    bool any = false;
    for (size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        any = true;
        ares_process_fd(channel,
                        fds[i].revents & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD,
                        fds[i].revents & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any)
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // time-outs
}

#endif
