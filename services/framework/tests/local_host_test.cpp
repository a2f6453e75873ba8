// The local host list: merging the sources, name questions, socket addresses, the report text.
#include "services/framework/local_host.h"
#include "services/framework/tests/echo_harness.h"

#include "basekit.h"
#include "helmhub.h"
#include "platform/registry.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <string>

namespace {

using Texts = std::vector<std::string>;

TEST(LocalHost, EntryMergesSourcesNewestFirstWithoutDuplicates) {
    in_addr a{}, b{};
    inet_pton(AF_INET, "10.0.0.5", &a);
    inet_pton(AF_INET, "192.168.1.9", &b);
    // A hostent's address and alias arrays end with a null pointer, and its addresses are raw
    // bytes in network order, four each here.
    char* addrs[] = {reinterpret_cast<char*>(&a), reinterpret_cast<char*>(&b), nullptr};
    char alias1[] = "mx", alias2[] = "MAILHOST", alias3[] = "Mx";
    char* aliases[] = {alias1, alias2, alias3, nullptr};
    char hostName[] = "mailhost";
    hostent resolved{hostName, aliases, AF_INET, 4, addrs};

    // A host without a DNS domain is named by its plain host name.
    LocalHostEntry* e = localhost_detail::composeEntry("mailhost",
                                                       "0.0.0.0\0"
                                                       "10.0.0.5\0"
                                                       "\0",
                                                       &resolved);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Name, "mailhost");
    EXPECT_EQ(e->Addresses, (Texts{"192.168.1.9", "10.0.0.5"}));
    // Mx repeats mx apart from case, so the first spelling stays alone.
    EXPECT_EQ(e->Aliases, (Texts{"MAILHOST", "mx"}));
    DeleteLocalHostList(e);

    // A name the resolver does not know keeps the configured addresses.
    e = localhost_detail::composeEntry("a.example",
                                       "10.0.0.6\0"
                                       "10.0.0.7\0"
                                       "\0",
                                       nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Addresses, (Texts{"10.0.0.7", "10.0.0.6"}));
    EXPECT_TRUE(e->Aliases.empty());
    DeleteLocalHostList(e);
}

TEST(LocalHost, CurrentListAnswersNameQuestions) {
    mvtest::TempRoot root;
    mvtest::createKey(MV_PRODUCT_KEY);
    mvtest::createKey(MV_SERVICES_KEY "\\Outbearer\\Parameters");
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr) << GetLastError();

    // Drops a list that an earlier test in this process may have loaded, so the questions below
    // meet an empty state.
    FreeLocalHostList();
    // Filled beforehand to show that the call writes an empty string and does not merely leave the
    // buffer alone.
    char name[257] = "stale";
    GetLocalHostName(name, sizeof name);
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(IsLocalHostName("localhost"));

    ASSERT_TRUE(LoadLocalHostList(server));
    // The name depends on the machine running the test, so the expected value is asked for at run
    // time.
    char expected[257];
    DWORD length = sizeof expected;
    ASSERT_TRUE(GetTcpipDomainName(GetLocalMachineKey(server), expected, &length));
    GetLocalHostName(name, sizeof name);
    EXPECT_STREQ(name, expected);
    std::string upper = expected;
    // toupper is undefined for negative values, hence the cast through unsigned char.
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(IsLocalHostName(upper.c_str()));
    EXPECT_FALSE(IsLocalHostName("127.0.0.1")) << "addresses are not names";
    EXPECT_FALSE(IsLocalHostName("not-this-host.invalid"));

    char small[4];
    GetLocalHostName(small, sizeof small);
    // Four bytes hold three characters and the terminator. substr also copes with a name shorter
    // than that.
    EXPECT_EQ(std::string(small), std::string(expected).substr(0, 3));
    FreeLocalHostList();
    CloseMailServer(server);
}

TEST(LocalHost, FormatListsNameThenAliasesThenAddresses) {
    // A value the call could not plausibly return, so the 1 below proves that count was written.
    DWORD count = 99;
    char* text = FormatLocalHostList(&count);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(count, 1u);
    std::string s = text;
    // The caller owns the text, which is copied into s before it is freed.
    GlobalFree(text);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind("Name: ", 0), 0u);
    EXPECT_NE(s.find("\nAddress: 127.0.0.1\n"), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - 2), "\n\n");
    size_t firstAddress = s.find("Address: ");
    size_t lastAlias = s.rfind("Alias: ");
    // Whether there are aliases depends on the machine, so their order is checked only if one is
    // listed.
    if (lastAlias != std::string::npos) {
        EXPECT_LT(lastAlias, firstAddress);
    }
}

TEST(LocalHost, SocketLocalAddress) {
    int port = 0;
    // Nobody accepts on this listener; the client counts as connected once the kernel has queued
    // it.
    int listener = echoharness::listenLoopback(&port);
    ASSERT_GE(listener, 0);
    int client = echoharness::connectLoopback(port);
    ASSERT_GE(client, 0);
    char text[64] = "x";
    GetSocketLocalAddress(client, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    // The buffer still holds the address from the call before, so an empty result shows that a
    // failure clears it.
    GetSocketLocalAddress(INVALID_SOCKET, text, sizeof text);
    EXPECT_STREQ(text, "");
    close(client);
    close(listener);
}

} // namespace
