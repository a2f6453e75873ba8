/*
 * stall_watch.h - time-outs that hold when the database server stops
 * answering at all.
 *
 * A driver's own time-outs need a live server: psqlODBC's query time-out is
 * the server's statement_timeout, and its cancel goes over a new connection
 * that a frozen server (stopped, or behind a network that drops packets
 * without a reset) never answers; TCP keeps the link "up" as long as the
 * server's kernel answers. So mvodbc keeps its own copy of the driver's
 * socket and a watchdog thread: a call that outlives its deadline has that
 * socket shut down, which wakes the driver with a read error at once, and
 * the connection is then given up and made again by its owner.
 *
 * Finding the socket: ODBC does not hand out the driver's socket, so a
 * connect compares the process's sockets before and after it, and takes only
 * a new connected stream socket whose peer is the data source's server: the
 * host (or unix-domain socket path) and port the driver's completed connect
 * string names. Sockets other threads opened or accepted meanwhile are never
 * taken. With no server named (an in-process database such as SQLite) there
 * is nothing to watch and nothing is logged; when several sockets to that
 * server appeared (another connect to it at the same moment) the caller
 * connects again. A connection to a server left unwatched (none found, still
 * several, or a port without a host) is logged once per server; the driver's
 * own time-outs still hold for it.
 *
 * Who includes it: support/odbc only. The watchdog thread runs in the module
 * that links mvodbc, so such a module is never unloaded (-z nodelete).
 * Threads: every function may be called from any thread. The watchdog
 * touches a socket only while its watch is armed, and only the copy this
 * module made (never a descriptor number the driver may have reused).
 * Errors: none are reported; a socket that cannot be found or copied leaves
 * the connection unwatched.
 */
#ifndef MERVANE_SUPPORT_ODBC_STALL_WATCH_H
#define MERVANE_SUPPORT_ODBC_STALL_WATCH_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace mvodbc::stall {

// The process's socket descriptors with their inodes, for NewSocket.
using SocketList = std::vector<std::pair<int, ino_t>>;
SocketList ListSockets();

// Where a data source's server listens, as a completed connect string names
// it (Server, Servername, Host or Hostname; Port; a Socket path). A host that
// starts with "/" is a unix-domain socket or the folder holding it. Empty
// host: no server named.
struct Server {
    std::string host;
    std::string port;
};
Server ServerOf(std::string_view connectString);

// What appeared since before: a copy (dup) of the one connected stream
// socket to server that was not there (and is no other connection's), or -1
// when none did; -2 when several did.
int NewSocket(const SocketList& before, const Server& server);
// Closes a copy NewSocket answered, so that its socket may be found again.
void Release(int socket);
// Logs, once per server for the process, that a connection to it is not
// watched and why.
void LogUnwatched(const Server& server, const char* why);

// Arms a watch: unless Disarm comes first, at the deadline the watchdog
// shuts socket down and sets *fired. Answers the watch's id (0: nothing
// armed, for a socket of -1).
uint64_t Arm(int socket, std::chrono::steady_clock::time_point deadline, std::atomic<bool>* fired);
// After Disarm returns the watchdog no longer touches the watch's socket.
void Disarm(uint64_t id);

} // namespace mvodbc::stall

#endif
