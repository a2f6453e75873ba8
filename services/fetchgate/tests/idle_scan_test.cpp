// The idle scan on a clock the test sets: only sessions waiting for a command, and only
// past the limit, are closed; their records stay listed until their worker closes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "services/fetchgate/pop3_session.h"
#include "services/framework/session_counters.h"

namespace {

using namespace fetchgate;

// A record as the listener makes it, on one end of a socket pair.
ClientConnection* newConnection(int* peer) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    auto* connection = new (std::calloc(1, sizeof(ClientConnection))) ClientConnection();
    connection->Sock = fds[0];
    connection->SFCO = 1;
    connection->References.store(2);
    *peer = fds[1];
    return connection;
}

// The test keeps a reference of its own, so the record outlives the close
// and goes back to the allocator here rather than to the framework's pool.
void freeConnection(ClientConnection* connection) {
    connection->~ClientConnection();
    std::free(connection);
}

bool peerSeesClose(int peer) {
    char c;
    return recv(peer, &c, 1, 0) <= 0;
}

TEST(IdleScan, ClosesOnlyWaitingSessionsPastTheLimit) {
    InitConnectionList();
    g_idleTimeout = 600;
    int waitingPeer = -1, writingPeer = -1;
    ClientConnection* waiting = newConnection(&waitingPeer);
    ClientConnection* writing = newConnection(&writingPeer);
    auto* waitingSession = new Pop3ClientSession;
    waitingSession->IoState = IoRead;
    auto* writingSession = new Pop3ClientSession;
    writingSession->IoState = IoWrite;
    waiting->pProtocolInfo = waitingSession;
    writing->pProtocolInfo = writingSession;
    DWORD active = SessionCountersSnapshot().ActiveConnections;
    ASSERT_TRUE(Pop3ConnectionList(waiting, TRUE, 1000));
    ASSERT_TRUE(Pop3ConnectionList(writing, TRUE, 1000));
    EXPECT_EQ(active + 2, SessionCountersSnapshot().ActiveConnections);

    ScanIdleConnections(nullptr, 1600); // at the limit, not past it
    EXPECT_EQ(waitingSession, waiting->pProtocolInfo);
    EXPECT_TRUE(ScanIdleConnections(writing, 1500)); // activity stamps
    ScanIdleConnections(nullptr, 2101);
    EXPECT_EQ(nullptr, waiting->pProtocolInfo);
    EXPECT_EQ(INVALID_SOCKET, waiting->Sock);
    EXPECT_TRUE(peerSeesClose(waitingPeer));
    EXPECT_EQ(writingSession, writing->pProtocolInfo) << "a session being written to stays";
    EXPECT_EQ(active + 2, SessionCountersSnapshot().ActiveConnections) << "still listed";

    // The failed read of the closed socket reaches a worker, which ends it.
    EXPECT_FALSE(ScanIdleConnections(waiting, 2102));
    CloseClient(waiting, FALSE, FALSE);
    CloseClient(writing, FALSE, FALSE);
    EXPECT_EQ(active, SessionCountersSnapshot().ActiveConnections);
    EXPECT_EQ(1, waiting->References.load());
    freeConnection(waiting);
    freeConnection(writing);
    close(waitingPeer);
    close(writingPeer);
}

} // namespace
