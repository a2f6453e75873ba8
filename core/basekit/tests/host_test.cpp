// Host facts, version strings and help pages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "core/basekit/basekit_internal.h"
#include "testkit/testkit.h"

namespace {

// The buffer starts zeroed and its last byte is held back, so the name is terminated even if it is
// cut. A name without a dot is returned whole.
std::string shortHostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    std::string s = name;
    return s.substr(0, s.find('.'));
}

TEST(HostFacts, DomainNameFollowsTheBufferProtocol) {
    char name[MV_DOMAIN_NAME_SIZE];
    DWORD length = sizeof name;
    ASSERT_TRUE(GetTcpipDomainName(HKEY_LOCAL_MACHINE, name, &length));
    // The length comes back with the null counted in.
    EXPECT_EQ(length, std::strlen(name) + 1);
    // The domain depends on the machine, so the check goes no further than the host part at the
    // start.
    EXPECT_EQ(std::string(name).rfind(shortHostName(), 0), 0u) << name;

    char small[2];
    DWORD needed = sizeof small;
    EXPECT_FALSE(GetTcpipDomainName(HKEY_LOCAL_MACHINE, small, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    // When the buffer is too small, the length must report the full room needed, the same value as
    // the successful call gave.
    EXPECT_EQ(needed, length);
}

TEST(HostFacts, IpAddressesAreDottedAndNeverTheAnyAddress) {
    char* list = GetIpAddressList(HKEY_LOCAL_MACHINE);
    ASSERT_NE(list, nullptr); // loopback at least
    bool loopback = false;
    // The list is a run of null-terminated strings closed by an empty one, so the step is the
    // string's length plus its null.
    for (const char* p = list; *p; p += std::strlen(p) + 1) {
        in_addr a;
        EXPECT_EQ(inet_pton(AF_INET, p, &a), 1) << p;
        EXPECT_STRNE(p, "0.0.0.0");
        loopback = loopback || std::strcmp(p, "127.0.0.1") == 0;
    }
    EXPECT_TRUE(loopback);
    // The caller owns the list and must release it with GlobalFree.
    GlobalFree(list);
}

TEST(HostFacts, ComputerNameAndPrimaryDomain) {
    char name[300];
    DWORD length = sizeof name;
    ASSERT_TRUE(GetUncComputerName(name, &length));
    EXPECT_EQ(std::string(name), "\\\\" + shortHostName());
    // Unlike the domain name call above, this one returns the length without the null.
    EXPECT_EQ(length, std::strlen(name));
    length = 2;
    EXPECT_FALSE(GetUncComputerName(name, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));

    length = sizeof name;
    ASSERT_TRUE(GetPrimaryDomainName(name, &length));
    // The call succeeds with an empty name, so callers must not take success to mean that there is
    // a domain.
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(IsWindows95(HKEY_LOCAL_MACHINE));
}

TEST(HostFacts, NameServersFromResolverFile) {
    // Leading blanks, a tab separator and a trailing comment are accepted; other keywords, a
    // nameserver line without an address and lines behind # or ; give no entry. The order of the
    // file is kept.
    auto servers = basekit::nameServersFrom("# comment\n"
                                            "nameserver 192.0.2.1\n"
                                            "search example.com\n"
                                            "  nameserver\t2001:db8::1  # trailing\n"
                                            "nameserver\n"
                                            ";nameserver 192.0.2.9\n"
                                            "nameserver 192.0.2.2\n");
    EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.2"}));

    char out[512];
    DWORD length = sizeof out;
    ASSERT_TRUE(GetDnsServerList(HKEY_LOCAL_MACHINE, out, &length));
    EXPECT_EQ(length, std::strlen(out) + 1);
    // The servers depend on the machine, so the form is checked rather than the values: the text
    // has no spaces.
    EXPECT_EQ(std::string(out).find(' '), std::string::npos);
}

TEST(Version, StringsFromTheBuildsVersion) {
    char three[32], four[32], four2[32];
    GetProductVersionString(nullptr, three, sizeof three);
    GetFullProductVersionString(nullptr, four, sizeof four);
    GetFullProductVersionString2(nullptr, four2, sizeof four2);
    EXPECT_STREQ(four, four2);
    EXPECT_EQ(std::string(four).rfind(std::string(three) + ".", 0), 0u) << three << " " << four;
    const VS_FIXEDFILEINFO* info = FindFixedFileInfo(nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);

    // A module that is not the suite's has no version: the output stays empty.
    void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(libm, nullptr);
    EXPECT_EQ(FindFixedFileInfo(libm), nullptr);
    // Old text in the buffer shows that a missing version clears the output rather than leaving it
    // untouched.
    std::strcpy(three, "stale");
    GetProductVersionString(libm, three, sizeof three);
    EXPECT_STREQ(three, "");
    dlclose(libm);

    char cut[4];
    // A short buffer gets the text cut to three characters and a null.
    GetFullProductVersionString(nullptr, cut, sizeof cut);
    EXPECT_EQ(std::strlen(cut), 3u);
}

TEST(Help, TheNumberedPageLiesBesideTheInstallation) {
    // Opening the installed pages is tested in help_test.cpp, over a private prefix.
    std::string page = basekit::helpPagePath(7);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page, mvtest::buildDir() + "/share/mervane/help/0007.htm");
    // Numbers are padded to at least four digits, so 7 gives 0007, while a five-digit topic is
    // written out in full and not cut.
    std::string wide = basekit::helpPagePath(12345);
    EXPECT_EQ(wide.substr(wide.size() - 10), "/12345.htm");
}

} // namespace
