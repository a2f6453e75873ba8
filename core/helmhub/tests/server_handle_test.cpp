// Opening, closing and the identity of server handles.
#include "helmhub_fixture.h"

#include "basekit.h"

#include <cctype>
#include <cstring>

namespace {

// Checks which names open a server handle, which errors a failed open leaves, and what an open
// handle tells about itself and its services. The tests install the services they need and then
// open, since a handle keeps to the service keys found at that moment. Small helpers supply the
// host name in several spellings and read the machine name back. Null handles, unknown names and
// absent services are tried alongside the good ones, mostly with the last error cleared first.
std::string shortHostName() {
    char name[MV_MACHINE_NAME_SIZE] = {};
    DWORD length = sizeof name;
    EXPECT_TRUE(GetUncComputerName(name, &length));
    return std::string(name).substr(2); // without the leading backslashes
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string machineNameConstant(ServerHandle* server) {
    // Starts with an x, so a call that wrote nothing could not pass for the empty name of a local
    // machine. The constant is asked for in lower case because its name is matched without regard
    // to case.
    char buffer[MV_MACHINE_NAME_SIZE] = {'x'};
    DWORD size = sizeof buffer;
    EXPECT_TRUE(GetMailServerConstant(server, "machinename", buffer, &size));
    return buffer;
}

TEST_F(HelmhubTest, EveryNameOfThisMachineOpensALocalHandle) {
    install();
    std::string host = shortHostName();
    for (std::string name :
         {std::string(), host, "\\\\" + host, "\\\\" + upper(host), std::string("LocalHost")}) {
        SCOPED_TRACE(name);
        ServerGuard server(OpenMailServer(name.c_str()));
        ASSERT_NE(nullptr, server.get()) << GetLastError();
        EXPECT_TRUE(IsLocalMachine(server.get()));
        EXPECT_EQ("", machineNameConstant(server.get()));
        EXPECT_EQ(HKEY_LOCAL_MACHINE, GetLocalMachineKey(server.get()));
    }
    // Null is tried apart from the loop, whose std::string names cannot be built from a null
    // pointer.
    ServerGuard null(OpenMailServer(nullptr));
    ASSERT_NE(nullptr, null.get());
    EXPECT_TRUE(IsLocalMachine(null.get()));
}

TEST_F(HelmhubTest, OpenFailures) {
    // No product key at all, then a product key without the delivery agent.
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMailServer(nullptr));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());

    // Now the product key exists, but the open still depends on Outbearer and answers the same
    // error as with no product key at all.
    install({"Intakegate", "Fetchgate"});
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMailServer(nullptr));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, GetLastError());

    install({"Outbearer"});
    SetLastError(0);
    // Names under .invalid are reserved and do not resolve, so this fails the same way on all
    // networks.
    EXPECT_EQ(nullptr, OpenMailServer("\\\\mail.elsewhere.invalid"));
    EXPECT_EQ(ERROR_BAD_NETPATH, GetLastError());
}

TEST_F(HelmhubTest, ServicesWithoutKeysAreNotPresent) {
    install({"Outbearer", "Fetchgate"});
    ServerGuard server(OpenMailServer(nullptr));
    ASSERT_NE(nullptr, server.get());
    // Service names are matched without regard to case, and the key on disk keeps the spelling
    // Fetchgate.
    EXPECT_NE(nullptr, GetServiceParametersKey(server.get(), "fetchGATE"));
    EXPECT_TRUE(mvtest::keyExists(std::string(MV_SERVICES_KEY) + "\\Fetchgate\\Parameters"));
    // Logging was not among the installed services and still has a key: it is a section of the
    // server, not a service that can be absent.
    EXPECT_NE(nullptr, GetServiceParametersKey(server.get(), "LOGGING"));
    for (const char* absent : {"Intakegate", "Nosuch", ""}) {
        SCOPED_TRACE(absent);
        SetLastError(0);
        EXPECT_EQ(nullptr, GetServiceParametersKey(server.get(), absent));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    // A service key made after the open is not seen by that handle.
    install({"Intakegate"});
    EXPECT_EQ(nullptr, GetServiceParametersKey(server.get(), "Intakegate"));
}

TEST_F(HelmhubTest, HandleIdsAndBadHandles) {
    install();
    ServerGuard a(OpenMailServer(nullptr));
    ServerGuard b(OpenMailServer(nullptr));
    ASSERT_NE(nullptr, a.get());
    ASSERT_NE(nullptr, b.get());
    DWORD idA = GetUniqueMailServerHandleId(a.get());
    EXPECT_GE(idA, 1u);
    // Ids count up by one with each open, so this check would fail if something else opened a
    // handle between the two. Zero is kept for a null handle.
    EXPECT_EQ(idA + 1, GetUniqueMailServerHandleId(b.get()));
    EXPECT_EQ(0u, GetUniqueMailServerHandleId(nullptr));

    SetLastError(0);
    EXPECT_FALSE(CloseMailServer(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(nullptr, GetMainProductKey(nullptr));
    EXPECT_EQ(nullptr, GetLocalMachineKey(nullptr));
    EXPECT_FALSE(NewMailServerPropertiesAvailable(nullptr));
    EXPECT_FALSE(IndicateNewMailServerLoggingProperties(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(IsWindows95MailServer(a.get()));
}

TEST_F(HelmhubTest, ServiceListInOrder) {
    const ServiceRecord* const* list = GetMailServiceList();
    struct Row {
        const char* name;
        const char* display;
        DWORD port;
        DWORD format;
    } expected[] = {
        {"Outbearer", "Mervane SMTP Delivery Agent", 0, 1},
        {"Intakegate", "Mervane SMTP Receiver", 25, 1},
        {"Fetchgate", "Mervane POP3 Server", 110, 1},
        {"Foldergate", "Mervane IMAP4 Server", 143, 2},
        {"Postwarden", "Mervane Mail Management Server", 106, 2},
    };
    // The list is checked by position, so reordering the services fails here even if all of them
    // are still present.
    for (int i = 0; i < MV_SERVICE_COUNT; ++i) {
        ASSERT_NE(nullptr, list[i]);
        EXPECT_STREQ(expected[i].name, list[i]->Name);
        EXPECT_STREQ(expected[i].display, list[i]->DisplayName);
        EXPECT_EQ(expected[i].port, list[i]->DefaultPort);
        EXPECT_EQ(expected[i].format, list[i]->MinFormatVersion);
        ASSERT_NE(nullptr, list[i]->PropertyTable);
        // Every listening service's table defaults PortNo to its port.
        const PropertyDef* port = helmhub::findRow(list[i]->PropertyTable, "PortNo");
        // Outbearer has port 0 because it does not listen, so no PortNo row is asked of its table.
        if (expected[i].port != 0) {
            ASSERT_NE(nullptr, port);
            EXPECT_EQ(expected[i].port, port->DefaultValue.Number);
        }
    }
    // The entry after the last service is null, which lets callers walk the list without knowing
    // the count.
    EXPECT_EQ(nullptr, list[MV_SERVICE_COUNT]);
}

TEST_F(HelmhubTest, Constants) {
    install();
    ServerGuard server(OpenMailServer(nullptr));
    ASSERT_NE(nullptr, server.get());

    char host[MV_DOMAIN_NAME_SIZE] = {};
    DWORD hostSize = sizeof host;
    ASSERT_TRUE(GetTcpipDomainName(HKEY_LOCAL_MACHINE, host, &hostSize));
    char buffer[MV_DOMAIN_NAME_SIZE] = {};
    DWORD size = sizeof buffer;
    ASSERT_TRUE(GetMailServerConstant(server.get(), "HOSTNAME", buffer, &size));
    EXPECT_STREQ(host, buffer);
    // The size comes back the same as from GetTcpipDomainName, so both calls count the name alike.
    EXPECT_EQ(hostSize, size);

    // The empty machine name fits a one-byte buffer; the size is left alone.
    size = 1;
    EXPECT_TRUE(GetMailServerConstant(server.get(), "MachineName", buffer, &size));
    EXPECT_EQ(1u, size);

    // A shortened and a lengthened name are both refused: a constant has to match in full.
    for (const char* bad : {"", "Machine", "HostName2"}) {
        SCOPED_TRACE(bad);
        size = sizeof buffer;
        SetLastError(0);
        EXPECT_FALSE(GetMailServerConstant(server.get(), bad, buffer, &size));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    // The machine name is empty here, but even its NUL needs one byte, so a size of 0 is refused.
    size = 0;
    EXPECT_FALSE(GetMailServerConstant(server.get(), "MachineName", buffer, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

} // namespace
