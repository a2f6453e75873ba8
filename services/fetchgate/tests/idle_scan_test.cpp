// The idle scan on a clock the test sets: only sessions waiting for a command, and only
// past their command's deadline, are closed; their records stay listed until their
// worker closes them.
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

// Three sessions from second 1000: one trickles a byte of its command every 5 s
// (each a completion the worker reports to the scan), one completes a command
// every 100 s, one is being written to. The trickle is closed once its command
// is 600 s old; the others stay.
TEST(IdleScan, ADeadlinePerCommandClosesATrickleAndNoOneElse) {
    InitConnectionList();
    g_idleTimeout = 600;
    int trickledPeer = -1, servedPeer = -1, writingPeer = -1;
    ClientConnection* trickled = newConnection(&trickledPeer);
    ClientConnection* served = newConnection(&servedPeer);
    ClientConnection* writing = newConnection(&writingPeer);
    auto* trickledSession = new Pop3ClientSession;
    auto* servedSession = new Pop3ClientSession;
    auto* writingSession = new Pop3ClientSession;
    trickledSession->IoState = IoRead;
    servedSession->IoState = IoRead;
    writingSession->IoState = IoWrite;
    trickled->pProtocolInfo = trickledSession;
    served->pProtocolInfo = servedSession;
    writing->pProtocolInfo = writingSession;
    DWORD active = SessionCountersSnapshot().ActiveConnections;
    for (ClientConnection* c : {trickled, served, writing}) {
        ASSERT_TRUE(Pop3ConnectionList(c, TRUE, 1000));
        StartCommandClock(c, 1000);
    }
    EXPECT_EQ(active + 3, SessionCountersSnapshot().ActiveConnections);

    for (uint64_t now = 1005; now <= 1600; now += 5) {
        EXPECT_TRUE(ScanIdleConnections(trickled, now)) << now;
        if (now % 100 == 0)
            StartCommandClock(served, now); // a command answered, the next one awaited
    }
    EXPECT_EQ(trickledSession, trickled->pProtocolInfo) << "at the limit, not past it";
    ScanIdleConnections(trickled, 1601);
    EXPECT_EQ(nullptr, trickled->pProtocolInfo);
    EXPECT_EQ(INVALID_SOCKET, trickled->Sock);
    EXPECT_TRUE(peerSeesClose(trickledPeer));
    EXPECT_EQ(servedSession, served->pProtocolInfo) << "a client being served stays";
    ScanIdleConnections(nullptr, 2101);
    EXPECT_EQ(servedSession, served->pProtocolInfo) << "600 s after its last command began";
    ScanIdleConnections(nullptr, 2201);
    EXPECT_EQ(nullptr, served->pProtocolInfo);
    EXPECT_EQ(writingSession, writing->pProtocolInfo) << "a session being written to stays";
    EXPECT_EQ(active + 3, SessionCountersSnapshot().ActiveConnections) << "still listed";

    // The failed read of a closed socket reaches a worker, which ends it.
    EXPECT_FALSE(ScanIdleConnections(trickled, 2202));
    for (ClientConnection* c : {trickled, served, writing})
        CloseClient(c, FALSE, FALSE);
    EXPECT_EQ(active, SessionCountersSnapshot().ActiveConnections);
    EXPECT_EQ(1, trickled->References.load());
    for (ClientConnection* c : {trickled, served, writing})
        freeConnection(c);
    for (int peer : {trickledPeer, servedPeer, writingPeer})
        close(peer);
}

} // namespace
