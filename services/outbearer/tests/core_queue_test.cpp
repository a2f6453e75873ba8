// The domain queue: schedule, thread limit, redrives and the queue thread's
// wake-ups, with an injected attempt routine, state store and clock.
#include "services/outbearer/tests/outbearer_fixture.h"

#include <condition_variable>
#include <map>
#include <sys/eventfd.h>
#include <thread>

#include "platform/named_event.h"
#include "postkit_requests.h"

using namespace outbearer;

namespace {

std::mutex hookLock;
std::condition_variable hookChanged;
int active = 0;
int mostActive = 0;
int attempts = 0;
bool release = false;
std::map<std::string, DomainStateInfo> states;
int64_t clockNow = 1000000;

BOOL attempt(ServerHandle*, DomainNode* node, DomainStateInfo*, const RetryScheduleEntry*, DWORD) {
    std::unique_lock lock(hookLock);
    ++active;
    ++attempts;
    mostActive = std::max(mostActive, active);
    hookChanged.notify_all();
    hookChanged.wait_for(lock, std::chrono::seconds(10), [] { return release; });
    --active;
    unlink((node->Path + "/B0000000001.RCP").c_str());
    hookChanged.notify_all();
    return TRUE;
}
BOOL loadState(const std::string& dir, DomainStateInfo* state) {
    std::lock_guard guard(hookLock);
    *state = states[dir];
    return TRUE;
}
int64_t fakeNow() {
    return clockNow;
}

class Queue : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        openServer();
        DeliveryHooks hooks;
        hooks.LoadState = loadState;
        hooks.Now = fakeNow;
        SetDeliveryHooks(hooks);
        active = mostActive = attempts = 0;
        release = false;
        states.clear();
        clockNow = 1000000;
    }
    void TearDown() override {
        {
            std::lock_guard guard(hookLock);
            release = true;
            hookChanged.notify_all();
        }
        std::unique_lock lock(hookLock);
        hookChanged.wait_for(lock, std::chrono::seconds(10), [] { return active == 0; });
        lock.unlock();
        // Let finished threads leave the queue before it goes.
        waitFor([] {
            std::lock_guard guard(DomainQueueLock());
            return RunningDeliveryThreads() == 0;
        });
        SetDeliveryHooks(DeliveryHooks{});
        OutbearerTest::TearDown();
    }
    void makeQueue(const std::string& name) {
        mkdir((domains() + "/" + name).c_str(), 0700);
        mvtest::writeFile(domains() + "/" + name + "/B0000000001.RCP",
                          rcpText("B0000000001", "c@x.test", {"a@" + name}));
    }
    DomainNode* node(const std::string& domain) {
        for (DomainNode* n = DomainQueueHead(); n != nullptr; n = n->Next)
            if (n->Domain == domain)
                return n;
        return nullptr;
    }
    // Scans the queue and starts its attempts (held until releaseAll).
    void startAttempts() {
        DeliveryHooks hooks;
        hooks.DeliverDomain = attempt;
        hooks.LoadState = loadState;
        hooks.Now = fakeNow;
        SetDeliveryHooks(hooks);
        ScanDomainDirectories(Server);
        StartDeliveryThreads(Server);
    }
    // Starts the queue's attempts, then waits for running of them to be under way.
    void startHeldAttempts(int running) {
        startAttempts();
        std::unique_lock lock(hookLock);
        ASSERT_TRUE(hookChanged.wait_for(lock, std::chrono::seconds(10),
                                         [running] { return active == running; }));
    }
    // Lets the held attempts end and waits for the queue to empty.
    void releaseAll() {
        {
            std::lock_guard guard(hookLock);
            release = true;
            hookChanged.notify_all();
        }
        ASSERT_TRUE(waitFor([] {
            std::lock_guard guard(DomainQueueLock());
            return RunningDeliveryThreads() == 0 && DomainQueueHead() == nullptr;
        }));
    }
};

TEST_F(Queue, RetryScheduleGivesFourTries) {
    RetryScheduleEntry* schedule = ParseRetryScheduleText("10,30:T,60");
    ASSERT_NE(nullptr, schedule);
    DomainNode n;
    const int64_t last = 500000;
    const struct {
        DWORD Tries;
        int64_t Next;
    } rows[] = {{0, 60}, {1, last + 600}, {2, last + 1800}, {3, last + 3600}, {4, 0}, {9, 0}};
    for (const auto& row : rows) {
        DomainStateInfo state{row.Tries, row.Tries == 0 ? 0 : last};
        n.Unscheduled = true;
        SetNextTry(&n, &state, schedule);
        EXPECT_EQ(row.Next, n.NextTry) << row.Tries;
        EXPECT_FALSE(n.Unscheduled);
    }
    EXPECT_EQ(1, schedule[2].SendDelayNotice);
    GlobalFree(schedule);
}

// A last try made while the clock was a year ahead, then put right: the
// domain is tried within the schedule's largest step, whether its next try
// comes from DOMAIN.MRI (a restart) or was computed in memory meanwhile.
TEST_F(Queue, ANextTryAYearAheadComesWithinTheLargestStep) {
    const int64_t year = 365LL * 24 * 3600;
    const int64_t largest = 3600; // the 60 minutes of the schedule below
    mvtest::setString(mvtest::productKey(), "RetrySchedule", "10,30:T,60");
    mvtest::setString(mvtest::productKey(), "NoDialupDomainMask", "*");
    makeQueue("ahead.test");
    mvtest::writeFile(domains() + "/ahead.test/DOMAIN.MRI",
                      "Domain-name: ahead.test\r\nLast-tried: " + std::to_string(clockNow + year) +
                          "\r\nTry-number: 1\r\n\r\n");
    DeliveryHooks hooks;
    hooks.LoadState = LoadDomainState;
    hooks.Now = fakeNow;
    SetDeliveryHooks(hooks);
    ScanDomainDirectories(Server);
    {
        std::lock_guard guard(DomainQueueLock());
        ASSERT_NE(nullptr, node("ahead.test"));
        EXPECT_EQ(clockNow + largest, node("ahead.test")->NextTry);
        node("ahead.test")->NextTry = clockNow + year;
    }
    clockNow += 60;
    ScanDomainDirectories(Server);
    std::lock_guard guard(DomainQueueLock());
    EXPECT_EQ(clockNow + largest, node("ahead.test")->NextTry);
}

// After 2038-01-19 03:14:07 the never mark of a dial-up domain is still
// never: no attempt starts, however late it is.
TEST_F(Queue, TheNeverMarkIsNotATimeAfter2038) {
    clockNow = 0x80000000LL + 3600;
    mvtest::setString(mvtest::productKey(), "NoDialupDomainMask", "direct.test");
    makeQueue("dialup.test");
    startAttempts();
    std::lock_guard guard(DomainQueueLock());
    ASSERT_NE(nullptr, node("dialup.test"));
    EXPECT_TRUE(IsNeverTime(node("dialup.test")->NextTry));
    EXPECT_EQ(0, RunningDeliveryThreads());
}

TEST_F(Queue, ThreadLimitAndTurns) {
    mvtest::setDword(mvtest::productKey(), "MaxDeliveryThreads", 2);
    mvtest::setString(mvtest::productKey(), "NoDialupDomainMask", "*");
    for (const char* d : {"a.test", "b.test", "c.test", "d.test2", "e.test"})
        makeQueue(d);
    ASSERT_NO_FATAL_FAILURE(startHeldAttempts(2));
    StartDeliveryThreads(Server); // the limit is reached: nothing more starts
    {
        std::lock_guard guard(DomainQueueLock());
        EXPECT_EQ(2, RunningDeliveryThreads());
    }
    ASSERT_NO_FATAL_FAILURE(releaseAll());
    EXPECT_EQ(5, attempts);
    EXPECT_EQ(2, mostActive);
}

TEST_F(Queue, ADomainFiledIntoDuringItsAttemptIsTakenAgain) {
    // The router files a message while the attempt runs and scans: the
    // finished attempt must not drop the domain until the next pass.
    mvtest::setString(mvtest::productKey(), "NoDialupDomainMask", "*");
    makeQueue("a.test");
    ASSERT_NO_FATAL_FAILURE(startHeldAttempts(1));
    mvtest::writeFile(domains() + "/a.test/B0000000002.RCP",
                      rcpText("B0000000002", "c@x.test", {"b@a.test"}));
    ScanDomainDirectories(Server);
    ASSERT_NO_FATAL_FAILURE(releaseAll());
    EXPECT_EQ(2, attempts);
}

TEST_F(Queue, RedriveMakesOnlyWaitingMatchesDue) {
    mvtest::setString(mvtest::productKey(), "NoDialupDomainMask", "*");
    for (const char* d : {"a.example.com", "b.example.com", "other.org"})
        makeQueue(d);
    states[domains() + "/a.example.com"] = {2, clockNow};
    states[domains() + "/b.example.com"] = {2, clockNow};
    states[domains() + "/other.org"] = {2, clockNow};
    ScanDomainDirectories(Server);
    {
        std::lock_guard guard(DomainQueueLock());
        ASSERT_NE(nullptr, node("a.example.com"));
        node("b.example.com")->State = NodeActive;
    }
    RedriveDomainMask(Server, "*.example.com");
    std::lock_guard guard(DomainQueueLock());
    EXPECT_EQ(0, node("a.example.com")->NextTry);
    EXPECT_TRUE(node("a.example.com")->Unscheduled);
    EXPECT_NE(0, node("b.example.com")->NextTry);
    EXPECT_NE(0, node("other.org")->NextTry);
    node("b.example.com")->State = NodeWaiting;
}

TEST_F(Queue, RetryRequestWakesTheThread) {
    mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters", "Timeout", 3600);
    int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread thread(QueueThread, Server, stop);
    // The thread makes its event after the first pass.
    ASSERT_TRUE(waitFor([] {
        HANDLE event = OpenEvent(EVENT_MODIFY_STATE, FALSE, RETRY_NOW_EVENT_NAME);
        if (event != nullptr)
            CloseHandle(event);
        return event != nullptr;
    }));
    const char* names[] = {"x.test", nullptr};
    ASSERT_TRUE(InitiateRetry(Server, names));
    // Well inside the hour of the time-out: the event woke the thread.
    EXPECT_TRUE(waitFor(
        [] {
            bool found = true;
            mvtest::readValue(mvtest::productKey("Redrives"), "x.test", &found);
            return !found && mvtest::readDword(mvtest::productKey(), "RetryNow") == 0;
        },
        5000));
    // A message published meanwhile is routed at once.
    putMessage("B0000000001", "c@x.test", {"a@r1.test"});
    EXPECT_TRUE(waitFor([&] { return obtest::listDir(incoming()).empty(); }, 10000));
    uint64_t one = 1;
    ASSERT_EQ(8, write(stop, &one, sizeof one));
    thread.join();
    close(stop);
}

} // namespace
