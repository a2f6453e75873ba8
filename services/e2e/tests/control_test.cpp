// "-control CODE" of every service program: the code reaches the running
// service through its own command line and the service writes its dump.
#include <ostream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/root.h"
#include "testkit/installed_service.h"

namespace {

struct ControlCase {
    const char* service;
    const char* greeting; // nullptr: the service listens on no port
    const char* code;
    const char* dump;    // in the run folder
    const char* content; // what the dump of one client session says
};

void PrintTo(const ControlCase& c, std::ostream* out) {
    *out << c.service << " -control " << c.code;
}

const ControlCase kCases[] = {
    {"Intakegate", "220", "132", "REDODURODOR.IVE", "\n1 Connections.\n"},
    {"Fetchgate", "+OK", "132", "REDODURODOR.IVE", "\n1 Connections.\n"},
    {"Postwarden", "200", "132", "REDODURODOR.IVE", "\n1 Connections.\n"},
    {"Foldergate", "* OK", "130", "imapdump.txt", "\n1 connections in use\n"},
    {"Outbearer", nullptr, "130", "OUTBEARERDUMP.TXT", "\n\n0 domains\n\n"},
};

class ControlCode : public mvtest::InstalledServiceTest,
                    public ::testing::WithParamInterface<ControlCase> {
  protected:
    ControlCode()
        : InstalledServiceTest(GetParam().service, {"Cofferplug0", "Rosterplug2", "Rosterplug4"},
                               "example.test") {}

    // The program run with args; its stdout and stderr together in *said.
    int run(std::vector<std::string> args, std::string* said = nullptr) {
        args.insert(args.begin(), program());
        std::string out, err;
        int status = mvtest::runProgramWithin(args, 60000, &out, &err);
        if (said != nullptr)
            *said = out + err;
        return status;
    }
};

TEST_P(ControlCode, TheServiceWritesItsDump) {
    const ControlCase& c = GetParam();
    setenv("MERVANE_FOLDERGATE_SWEEP", "off", 1);
    mvtest::setString(mvtest::productKey(), "DomainNameServer", "127.0.0.1");
    std::string said;
    ASSERT_EQ(run({"-start"}, &said), 0) << said;
    std::unique_ptr<mvtest::LineClient> client;
    if (c.greeting != nullptr) {
        client = std::make_unique<mvtest::LineClient>(port_);
        ASSERT_TRUE(client->ok());
        ASSERT_EQ(client->line().rfind(c.greeting, 0), 0u);
    }
    const std::string dump = std::string(MvGetRunDir()) + "/" + c.dump;
    EXPECT_EQ(run({"-control", c.code}, &said), 0) << said;
    EXPECT_NE(said.find(std::string("control code ") + c.code), std::string::npos) << said;
    // The code is acknowledged before the dump is written: wait for its end.
    std::string text;
    for (int i = 0; i < 500 && text.find(c.content) == std::string::npos; ++i) {
        usleep(20000);
        text = mvtest::readFile(dump);
    }
    EXPECT_NE(text.find(c.content), std::string::npos) << text;
    client.reset();
    EXPECT_EQ(run({"-stop", "-silent"}), 0);

    // Stopped, the code has nobody to go to.
    EXPECT_EQ(run({"-control", c.code}, &said), 213) << said; // 1062
    EXPECT_NE(said.find("The service has not been started"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(EveryService, ControlCode, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ControlCase>& info) {
                             return std::string(info.param.service);
                         });

// What the command line refuses before anything is sent.
TEST(ControlCodeWords, OnlyAUserCodeAloneIsTaken) {
    mvtest::TempRoot root;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"-control"}, "from 128 to 255"},
        {{"-control", "127"}, "from 128 to 255"},
        {{"-control", "256"}, "from 128 to 255"},
        {{"-control", "13x"}, "from 128 to 255"},
        {{"-control", "-130"}, "from 128 to 255"},
        {{"-start", "-control", "130"}, "You must specify exactly one"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), mvtest::binDir() + "/Fetchgate");
        std::string out, err;
        EXPECT_EQ(mvtest::runProgramWithin(args, 60000, &out, &err), 87) << args.back();
        EXPECT_NE(err.find(c.says), std::string::npos) << args.back() << ": " << err;
    }
}

} // namespace

namespace {

// A start that cannot open the configuration says why, for the services on
// the framework's start and for the delivery agent's own.
TEST(StartFailure, TheStarterHearsWhyTheServerCannotBeOpened) {
    struct Case {
        const char* service;
        const char* missingKey;
        const char* says;
    } cases[] = {
        {"Fetchgate", "Outbearer",
         "failed with error: 1060 (0x00000424) The specified service "
         "does not exist as an installed service."},
        {"Outbearer", nullptr, "Win32 API routine \"OpenMailServer\" failed with error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        mvtest::TempRoot root;
        mvtest::seedServer({}, "example.test");
        const std::string program = mvtest::binDir() + "/" + c.service;
        ASSERT_EQ(mvtest::runProgramWithin({program, "-install", "-silent"}, 60000), 0);
        if (c.missingKey != nullptr)
            RegDeleteTree(HKEY_LOCAL_MACHINE,
                          (std::string(MV_SERVICES_KEY) + "\\" + c.missingKey).c_str());
        else
            ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY), ERROR_SUCCESS);
        std::string out, err;
        EXPECT_EQ(mvtest::runProgramWithin({program, "-start"}, 60000, &out, &err), 201);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("The service did not start"), std::string::npos) << err;
        mvtest::killProcessesOfRoot(root.path());
        MvRegCloseHives();
    }
}

} // namespace
