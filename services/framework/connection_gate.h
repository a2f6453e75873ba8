/*
 * connection_gate.h - what keeps a listening service reachable when clients
 * open connections and send nothing: a cap on the connections of one client
 * address and on all of them, and bounds on the life of a session that has
 * not logged in. One mechanism for every service; each service gives only
 * the line a refused client reads and its defaults (its property table).
 *
 * Who includes it: the framework's server (admission at accept, release at
 * unlink, the sweep) and the service programs (SetConnectionRefusal from
 * InitService; EndPreLogin when a session logs in). Tests use the pure
 * parts (ConnectionCaps, ClampSettings).
 *
 * Properties, each service's own (seconds or connections; 0 or unreadable
 * takes the framework's default, in brackets):
 *   PreLoginTimeout          a session not logged in that neither sent nor
 *                            received a byte for this long is ended [60]
 *   PreLoginLifetime         a session not logged in this long after its
 *                            accept is ended, however it trickles bytes [180]
 *   MaxConnectionsPerAddress concurrent connections of one client address [1000]
 *   MaxConnections           concurrent connections in all [10000]
 * Both caps are kept below the descriptor limit (three quarters of the
 * process's RLIMIT_NOFILE), so sessions always have descriptors for their
 * files. Settings are read again by the sweep, once a second, so a change
 * takes effect while the service runs.
 *
 * Past a cap the client reads the service's refusal line and the connection
 * is closed at once, without a session; the refusal is logged once per
 * address per minute, not once per connection.
 *
 * A pre-login session whose peer is gone (it reset the connection, or closed
 * and nothing moved for five seconds) gives its slot back at the next sweep
 * even when the service is not reading from it, and its socket is shut down.
 *
 * Ending a session: the sweep sends the service's time-out line and shuts
 * the socket down (SvcShutdownSocket); the service's pending read then ends
 * and the session closes on its own strand, as after a client's close. A
 * session is past the gate once the service calls EndPreLogin (a log-in; the
 * SMTP receiver's first valid command).
 *
 * Memory: connection records and socket handles live in blocks that go
 * back to the system once empty (stable_pool.h); when the number of
 * connections falls well below its last peak, the sweep also hands the
 * sessions' freed heap back (malloc_trim), so a flood does not stay resident
 * after it ends.
 *
 * Threads: every call may be made from any thread.
 */
#ifndef MERVANE_FRAMEWORK_CONNECTION_GATE_H
#define MERVANE_FRAMEWORK_CONNECTION_GATE_H

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/win32.h"

struct ClientConnection;
struct ServerHandle;

namespace gate {

struct GateSettings {
    DWORD PreLoginTimeout = 60;
    DWORD PreLoginLifetime = 180;
    DWORD MaxPerAddress = 1000;
    DWORD MaxConnections = 10000;
};

enum class Admission { Admit, RefuseAddress, RefuseTotal };

/* The counts of open connections, by IPv4 address (network order) and in
 * all. Guarded by its own lock. */
class ConnectionCaps {
  public:
    Admission admit(uint32_t address, DWORD maxPerAddress, DWORD maxConnections);
    void release(uint32_t address);
    size_t total() const;
    size_t addresses() const;
    /* TRUE at most once per address per window (seconds, `now` monotonic):
     * whether a refusal of this address is logged. Past 4096 addresses in a
     * window the others are not logged. */
    bool refusalLogged(uint32_t address, uint64_t now, uint64_t window = 60);
    /* TRUE when the total fell to half its peak or below, by at least
     * minimumDrop, since the peak was last taken; the peak is then the total.
     * Then TRUE again at each look that finds the total lower still, until a
     * look finds it no lower. */
    bool trimDue(size_t minimumDrop);

  private:
    mutable std::mutex lock_;
    std::unordered_map<uint32_t, uint32_t> perAddress_;
    size_t total_ = 0;
    size_t peak_ = 0;
    bool settling_ = false;
    static constexpr size_t kLoggedAddresses = 4096;
    std::unordered_map<uint32_t, uint64_t> lastLogged_;
    uint64_t lastPruned_ = 0;
};

/* The settings as read from the service's properties, defaults filled in and
 * the caps bounded by the descriptor limit `descriptors` (0: no bound). */
GateSettings ClampSettings(GateSettings read, uint64_t descriptors);

} // namespace gate

/* The line (CRLF included) a client refused past a cap reads; NULL closes
 * without a word. Called once by the service's InitService; the text must
 * live as long as the service. */
void SetConnectionRefusal(const char* line);

/* The line (CRLF included) a session the sweep ends reads before the close;
 * NULL closes without a word. As SetConnectionRefusal. */
void SetConnectionTimeoutLine(const char* line);

/* The session logged in (or, in SMTP, spoke a valid command): the pre-login
 * bounds no longer apply to it. */
void EndPreLogin(ClientConnection* connection);

/* For the server: admission of an accepted socket (FALSE: refused, the
 * refusal sent and logged, the socket closed), the count given back when a
 * connection leaves the list, and the sweep's start and stop. */
BOOL AdmitConnection(ServerHandle* server, int fd, uint32_t address);
void ReleaseAdmission(uint32_t address); /* admitted, but no record was made */
void ReleaseConnectionSlot(ClientConnection* connection);
void StartConnectionSweep(ServerHandle* server);
void StopConnectionSweep();

#endif
