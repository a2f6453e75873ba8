// Service control without a running service: handle and name checks, a service
// that is listed but not installed, and what a stopped service answers.
#include "helmhub_fixture.h"

#include "helmhub.h"

#include <functional>
#include <thread>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/service.h"

namespace {

// Calls the mail service functions through one server handle and checks both the answer and the
// last error. The fixture opens that handle after install() and closes it before the base class
// tears down; TearDown tests it for null because it runs even when the assertion in SetUp has
// failed. Two tests walk tables of cases against services that are not running, writing a program
// path where a case needs one. The last test plays the service itself, on a second thread, to
// refuse a stop.
class ServiceControl : public HelmhubTest {
  protected:
    void SetUp() override {
        HelmhubTest::SetUp();
        install();
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (server_ != nullptr)
            CloseMailServer(server_);
        HelmhubTest::TearDown();
    }
    void setImagePath(const char* service, const char* path) {
        mvtest::setString(std::string(MV_SERVICES_KEY) + "\\" + service, "ImagePath", path);
    }
    ServerHandle* server_ = nullptr;
};

// An unlisted name answers ERROR_INVALID_PARAMETER to start, stop and status, but
// ERROR_SERVICE_DOES_NOT_EXIST to the installed question, so the two kinds of call need their own
// rows.
TEST_F(ServiceControl, RefusalsBeforeAnythingRuns) {
    // 99 differs from the 1 that means stopped, so a refused call that wrote a state would show at
    // the end.
    DWORD state = 99;
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"start, no handle", [&] { return StartMailService(nullptr, "Intakegate"); },
         ERROR_INVALID_PARAMETER},
        {"stop, no handle", [&] { return StopMailService(nullptr, "Intakegate"); },
         ERROR_INVALID_PARAMETER},
        {"status, no handle", [&] { return GetMailServiceStatus(nullptr, "Intakegate", &state); },
         ERROR_INVALID_PARAMETER},
        {"installed, no handle", [&] { return IsMailServiceInstalled(nullptr, "Intakegate"); },
         ERROR_INVALID_PARAMETER},
        {"start, unlisted", [&] { return StartMailService(server_, "Nosuchgate"); },
         ERROR_INVALID_PARAMETER},
        {"stop, unlisted", [&] { return StopMailService(server_, "Nosuchgate"); },
         ERROR_INVALID_PARAMETER},
        {"status, unlisted", [&] { return GetMailServiceStatus(server_, "Nosuchgate", &state); },
         ERROR_INVALID_PARAMETER},
        {"installed, unlisted", [&] { return IsMailServiceInstalled(server_, "Nosuchgate"); },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"status, no state", [&] { return GetMailServiceStatus(server_, "Intakegate", nullptr); },
         ERROR_INVALID_PARAMETER},
        // Listed but never installed: the service key holds no program.
        {"start, not installed", [&] { return StartMailService(server_, "Fetchgate"); },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"start, relative program",
         [&] {
             // The path is written when this case runs, not when the table is built, so the rows
             // before it see the store without it.
             setImagePath("Foldergate", "Foldergate");
             return StartMailService(server_, "Foldergate");
         },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"stop, not running", [&] { return StopMailService(server_, "Intakegate"); },
         ERROR_SERVICE_NOT_ACTIVE},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the code left by the row before cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(state, 99u) << "a refused status writes nothing";
}

TEST_F(ServiceControl, InstalledMeansTheKeyNamesAProgram) {
    setImagePath("Postwarden", "/opt/mervane/Postwarden");
    setImagePath("Foldergate", "Foldergate");
    struct Case {
        const char* name;
        BOOL installed;
    } cases[] = {
        {"Postwarden", TRUE},  {"POSTWARDEN", TRUE},
        {"Intakegate", FALSE}, // its key, but no program in it
        {"Foldergate", FALSE}, // a program no start would run
        {"Fetchgate", FALSE},  // no key at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(IsMailServiceInstalled(server_, c.name), c.installed);
        if (!c.installed) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
        }
        // Status does not depend on installation: a listed name without a program, or without a
        // key, still succeeds and reads as stopped.
        DWORD state = 0;
        ASSERT_TRUE(GetMailServiceStatus(server_, c.name, &state));
        EXPECT_EQ(state, 1u) << "stopped";
    }
    // The answer follows the key as it is now.
    ASSERT_EQ(
        RegDeleteTree(HKEY_LOCAL_MACHINE, (std::string(MV_SERVICES_KEY) + "\\Postwarden").c_str()),
        ERROR_SUCCESS);
    EXPECT_FALSE(IsMailServiceInstalled(server_, "Postwarden"));
}

TEST_F(ServiceControl, AStopTheServiceRefusesFailsWithItsAnswer) {
    // A stand-in holds the service's run lock and control socket and closes
    // every sender without acknowledging, as a refusing service does.
    int lock = -1;
    // Lock and socket are both in place before the stop is sent; without them the call would meet
    // a service that is not running, which is a different error.
    ASSERT_TRUE(MvServiceTakeRunLock("Intakegate", &lock));
    int listenFd = MvServiceControlListen("Intakegate");
    ASSERT_GE(listenFd, 0);
    // The accept needs its own thread, because the stop below is sent from the test's thread and
    // has to be answered while that call is under way.
    std::thread refuser([listenFd] {
        DWORD code = 0;
        int sender = -1;
        if (MvServiceControlAccept(listenFd, &code, &sender))
            close(sender);
    });
    EXPECT_FALSE(StopMailService(server_, "Intakegate"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    // The thread still uses listenFd until it ends, so it is joined before the socket is closed.
    refuser.join();
    MvServiceControlClose("Intakegate", listenFd);
    MvServiceDropRunLock("Intakegate", lock);
}

} // namespace
