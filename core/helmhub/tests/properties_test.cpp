// Typed property reads and writes: table defaults, size rules, deletion and change counters.
#include "helmhub_fixture.h"

#include "basekit.h"

#include <cctype>
#include <cstring>
#include <set>
#include <vector>

namespace {

// Checks what a property read answers when a value is stored, when a table default applies and
// when there is neither, and what a write stores, refuses or deletes. Tests on this fixture share
// one open server handle: the helpers go through it, while the mvtest calls reach the stored
// values directly, so the two sides can be compared. The two counter tests open their own handles,
// because pending changes are published at close or by an Indicate call. The last test walks the
// property tables without a server.
class PropertyTest : public HelmhubTest {
  protected:
    void SetUp() override {
        HelmhubTest::SetUp();
        // The services must be installed before the open: without the delivery agent's key the
        // open fails, and a handle does not see service keys made after it. Fetchgate is left out,
        // which lets BadArgumentsAndSections use it as a known service that is not present.
        install({"Outbearer", "Intakegate"});
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_);
    }
    void TearDown() override {
        // The handle is null when the open failed or when a test has closed it itself and cleared
        // the member, as DefaultDomainNameFromMailnameIsRecorded does. The check keeps it from
        // being closed twice.
        if (server_ != nullptr)
            CloseMailServer(server_);
        HelmhubTest::TearDown();
    }

    // Reads into a buffer pre-filled with 0xAA; answers ok, size, type and bytes.
    struct Read {
        BOOL ok;
        // Last error right after the call; read clears it beforehand, so an older error cannot
        // show up here.
        DWORD error;
        // Goes in as the buffer size. Comes back as the bytes used or needed, or unchanged when
        // the read answers by zeroing the whole buffer.
        DWORD size;
        // Starts as 0xFFFF so that a type the call did not write stands out. After the call, 0
        // means the answer came from no stored value.
        DWORD type;
        std::vector<unsigned char> bytes;
    };
    // Makes one GetMailServerProperty call that offers exactly bufferSize bytes, so tests can
    // probe the sizes just at and just below what a value needs.
    Read read(const char* section, const char* name, DWORD bufferSize) {
        Read r{};
        r.bytes.assign(bufferSize + 1, 0xAA); // one guard byte past the buffer
        r.size = bufferSize;
        r.type = 0xFFFF;
        SetLastError(0);
        r.ok = GetMailServerProperty(server_, section, name, r.bytes.data(), &r.size, &r.type);
        // Fetched before the check below, since other code may overwrite the last error.
        r.error = GetLastError();
        EXPECT_EQ(0xAA, r.bytes[bufferSize]) << "wrote past the buffer";
        // Drops the guard byte, so callers can compare the whole vector with bufferSize expected
        // bytes.
        r.bytes.resize(bufferSize);
        return r;
    }
    // Takes the text up to its first NUL. The 600 bytes leave room for the longest text read here,
    // so callers need not ask for the size first.
    std::string readString(const char* section, const char* name) {
        Read r = read(section, name, 600);
        EXPECT_TRUE(r.ok) << name << " error " << r.error;
        return std::string(reinterpret_cast<const char*>(r.bytes.data()));
    }
    BOOL setDword(const char* section, const char* name, DWORD value) {
        return SetMailServerProperty(server_, section, REG_DWORD, name, &value, sizeof value);
    }
    // The size counts the NUL: "nine" goes down as 5 bytes and "" as 1. That one-byte empty text
    // is what the write takes as a request to delete.
    BOOL setText(const char* section, const char* name, const std::string& text) {
        return SetMailServerProperty(server_, section, REG_SZ, name, text.c_str(),
                                     static_cast<DWORD>(text.size() + 1));
    }

    // Null until SetUp opens it, and null again once a test has taken over the closing.
    ServerHandle* server_ = nullptr;
};

// Lays the value out in the machine's own byte order, as a DWORD read returns it; 7 becomes 07 00
// 00 00 on a little-endian machine.
std::vector<unsigned char> dwordBytes(DWORD value) {
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Nothing is stored under these names, so the tables alone decide the answer. A read can zero the
// whole buffer and leave the size, deliver a default with its own size, or fail with the size
// needed. The reported type is 0 in all three outcomes.
TEST_F(PropertyTest, DefaultsFromTheTables) {
    struct Case {
        const char* section;
        const char* name;
        DWORD bufferSize;
        BOOL ok;
        DWORD size;        // size after the call
        std::string bytes; // expected leading bytes ("" = all zero over the buffer)
    };
    // The length of 4 is given because the bytes contain NULs: 50 is 32 00 00 00 on a
    // little-endian machine, and a plain C string would end after the first byte. The temporary
    // vector lives until the end of this declaration, long enough for the copy.
    const std::string fifty(reinterpret_cast<const char*>(dwordBytes(50).data()), 4);
    const std::string port25(reinterpret_cast<const char*>(dwordBytes(25).data()), 4);
    // The whole retry schedule, NUL included: a group too many or too few
    // changes when deliveries give up.
    const std::string retryText =
        "10:F,10:F,100:F,10:F,10:F,100:F,10:F,10:F,100:F,10:F,10:F,100:F,10:F,10:F,100:F,"
        "10:F,10:F,100:F,10:F,10:T,220:F,10:F,10:F,220:F,10:F,10:F,220:F,10:F,10:F,220:F,"
        "10:F,10:F,220:F,10:F,10:F,220:F,10:F,10:T,460:F,10:F,10:F,460:F,10:F,10:F,460:F,"
        "10:F,10:T,1420:F,10:F,10:F,1420:F,10:F,10:F";
    // Adding 1 takes in the NUL behind c_str(), because the reported size counts it.
    const std::string retry(retryText.c_str(), retryText.size() + 1);
    // Several rows sit right at a limit. "administrator" has 13 characters, 14 with its NUL, so a
    // buffer of 14 succeeds and one of 13 fails while answering 14. Three bytes are too few for
    // the nonzero MaxDeliveryThreads but enough for ServerStartStop, whose zero default just fills
    // what is there. The section "intakegate" is found in lower case, while property names must
    // match the row's spelling.
    const Case cases[] = {
        // No row: zeros over the whole buffer, size unchanged.
        {nullptr, "NoSuchProperty", 16, TRUE, 16, ""},
        // Case matters for rows: another spelling is no row.
        {"", "maxdeliverythreads", 8, TRUE, 8, ""},
        // DWORD default 0: zeros over the whole buffer, size unchanged.
        {nullptr, "RegistryFormatVersion", 8, TRUE, 8, ""},
        {"Logging", "ServerStartStop", 3, TRUE, 3, ""},
        // Nonzero DWORD default: four bytes, size 4; too small is 234 with 4.
        {nullptr, "MaxDeliveryThreads", 8, TRUE, 4, fifty},
        {nullptr, "MaxDeliveryThreads", 3, FALSE, 4, ""},
        {"intakegate", "PortNo", 4, TRUE, 4, port25},
        // Text default: length plus 1 either way.
        {nullptr, "PostMaster", 14, TRUE, 14, std::string("administrator", 14)},
        {nullptr, "PostMaster", 13, FALSE, 14, ""},
        {nullptr, "AcceptForRelayFrom", 64, TRUE, 10, std::string("127.0.0.1", 10)},
        {"Logging", "LogTimeFormat", 64, TRUE, 9, std::string("%H:%M:%S", 9)},
        {"Logging", "DbDataSourceName", 64, TRUE, 8, std::string("Default", 8)},
        {nullptr, "RetrySchedule", 600, TRUE, static_cast<DWORD>(retry.size()), retry},
        // Text without a default: an empty, zero-filled buffer.
        {nullptr, "ArchiveDir", 32, TRUE, 32, ""},
        {nullptr, "DomainNamesAreLocal", 32, TRUE, 32, ""},
        {"Intakegate", "Greeting", 32, TRUE, 32, ""},
    };
    for (const Case& c : cases) {
        // A null section stands for the server's own properties. It cannot be turned into a
        // std::string, so the trace shows "(server)" instead.
        SCOPED_TRACE(std::string(c.section ? c.section : "(server)") + "/" + c.name + " size " +
                     std::to_string(c.bufferSize));
        Read r = read(c.section, c.name, c.bufferSize);
        EXPECT_EQ(c.ok, r.ok);
        EXPECT_EQ(c.size, r.size);
        // Holds for failed reads too: the 0xFFFF put in by read is overwritten even when the
        // default does not fit.
        EXPECT_EQ(0u, r.type);
        if (!c.ok) {
            EXPECT_EQ(ERROR_MORE_DATA, r.error);
            // The buffer is untouched when the default does not fit.
            EXPECT_EQ(std::vector<unsigned char>(c.bufferSize, 0xAA), r.bytes);
        } else if (c.bytes.empty()) {
            // Success without expected bytes means zeros right up to the buffer's end, such as 16
            // of them for NoSuchProperty.
            EXPECT_EQ(std::vector<unsigned char>(c.bufferSize, 0), r.bytes);
        } else {
            // Compares no more than the default's own bytes, for example 10 of the 64 for
            // AcceptForRelayFrom; nothing is required of the rest.
            EXPECT_EQ(c.bytes, std::string(r.bytes.begin(), r.bytes.begin() + c.bytes.size()));
        }
    }
}

// The values are put into the registry directly, past the property calls, so that the read is
// tested alone. A stored 7 wins over the default 50, and the type is now REG_DWORD instead of 0.
TEST_F(PropertyTest, StoredValuesWinAndReportTheirType) {
    mvtest::setDword(mvtest::productKey(), "MaxDeliveryThreads", 7);
    Read r = read(nullptr, "MaxDeliveryThreads", 4);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(REG_DWORD, r.type);
    EXPECT_EQ(dwordBytes(7), r.bytes);

    mvtest::setString(mvtest::productKey(), "PostMaster", "root");
    // "root" needs 5 bytes with its NUL. The size answered is that of the stored text, not the 14
    // of the default.
    r = read(nullptr, "PostMaster", 3);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ERROR_MORE_DATA, r.error);
    EXPECT_EQ(5u, r.size);
}

TEST_F(PropertyTest, BadArgumentsAndSections) {
    char buffer[8];
    DWORD size = sizeof buffer;
    // The rows are an empty name, a name with a backslash, a zero size, an unknown section, and a
    // known service that has no key here. Reads answer all five with the same error.
    struct Case {
        const char* section;
        const char* name;
        DWORD size;
    } cases[] = {
        {nullptr, "", 8},        {nullptr, "A\\B", 8},       {nullptr, "PostMaster", 0},
        {"Nosuch", "PortNo", 8}, {"Fetchgate", "PortNo", 8}, // not present
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is passed by pointer and the call may change it, so it is set afresh for each
        // row.
        size = c.size;
        SetLastError(0);
        EXPECT_FALSE(GetMailServerProperty(server_, c.section, c.name, buffer, &size, nullptr));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    // Null name, null buffer and null handle are tried apart from the table, because the trace
    // above needs a name and the loop passes a fixed handle and buffer.
    size = sizeof buffer;
    EXPECT_FALSE(GetMailServerProperty(server_, nullptr, nullptr, buffer, &size, nullptr));
    EXPECT_FALSE(GetMailServerProperty(server_, nullptr, "PostMaster", nullptr, &size, nullptr));
    EXPECT_FALSE(GetMailServerProperty(nullptr, nullptr, "PostMaster", buffer, &size, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    DWORD one = 1;
    SetLastError(0);
    // A write to a section that is not present answers ERROR_INVALID_HANDLE, where a read answers
    // ERROR_INVALID_PARAMETER. Code that tells the two cases apart depends on this difference.
    EXPECT_FALSE(SetMailServerProperty(server_, "Fetchgate", REG_DWORD, "PortNo", &one, 4));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(SetMailServerProperty(server_, "Nosuch", REG_DWORD, "PortNo", &one, 4));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    // A size of 0 is refused as a bad argument and does not count as a deletion; that takes an
    // empty text with its NUL.
    EXPECT_FALSE(SetMailServerProperty(server_, nullptr, REG_DWORD, "PortNo", &one, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(SetMailServerProperty(server_, nullptr, REG_DWORD, "A\\B", &one, 4));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(PropertyTest, TypeMismatchAndCaseOfNames) {
    SetLastError(0);
    // The name matches a row exactly, so the row's DWORD type is enforced. The refused text leaves
    // nothing behind in the registry.
    EXPECT_FALSE(setText(nullptr, "MaxDeliveryThreads", "9"));
    EXPECT_EQ(ERROR_INVALID_DATATYPE, GetLastError());
    EXPECT_EQ("<missing>", readText(mvtest::productKey(), "MaxDeliveryThreads"));

    // Another letter case is no row: stored with the type given.
    EXPECT_TRUE(setText(nullptr, "maxDeliveryThreads", "nine"));
    // The store ignores letter case although the row lookup does not, so a value written as
    // "maxDeliveryThreads" is found under the table's spelling. The read that follows reports
    // REG_SZ, because a stored value answers with its own type and not with the row's.
    EXPECT_EQ("nine", readText(mvtest::productKey(), "MaxDeliveryThreads"));
    Read r = read(nullptr, "MaxDeliveryThreads", 8);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(REG_SZ, r.type);
}

// An empty text is not kept as a value. It removes what is stored, so the next read falls back to
// the default "administrator" instead of answering "".
TEST_F(PropertyTest, EmptyTextDeletesTheValue) {
    ASSERT_TRUE(setText(nullptr, "PostMaster", "hostmaster"));
    EXPECT_EQ("hostmaster", readString(nullptr, "PostMaster"));
    ASSERT_TRUE(setText(nullptr, "PostMaster", ""));
    EXPECT_EQ("<missing>", readText(mvtest::productKey(), "PostMaster"));
    EXPECT_EQ("administrator", readString(nullptr, "PostMaster"));
    // Deleting what is not there succeeds.
    EXPECT_TRUE(setText(nullptr, "PostMaster", ""));
}

// These defaults are computed from the root and not taken from a fixed text. With a root of /tmp/r
// the spool directory is /tmp/r/SPOOL, 12 characters, and the size answered is 13. Unlike
// DefaultDomainName, reading them records nothing, so they keep following the root.
TEST_F(PropertyTest, ServerDirectoriesComeFromTheRoot) {
    for (auto [name, leaf] :
         {std::pair{"MailInBoxDir", "MAILBOXES"}, std::pair{"MailSpoolDir", "SPOOL"},
          std::pair{"MailLogDir", "LOGS"}}) {
        SCOPED_TRACE(name);
        std::string expected = root_->path() + "/" + leaf;
        // Four bytes cannot hold the path, so this read serves to learn the size needed.
        Read r = read(nullptr, name, 4);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(ERROR_MORE_DATA, r.error);
        EXPECT_EQ(expected.size() + 1, r.size);
        EXPECT_EQ(expected, readString(nullptr, name));
        EXPECT_EQ("<missing>", readText(mvtest::productKey(), name)); // nothing stored
    }
}

// The default depends on the stored RegistryFormatVersion: with none stored or with 2 it is an
// empty text, with 3 it is "*".
TEST_F(PropertyTest, NoDialupDomainMaskFollowsTheFormatVersion) {
    Read r = read(nullptr, "NoDialupDomainMask", 8);
    EXPECT_TRUE(r.ok);
    // The size is that of the NUL alone. Other texts without a default, such as ArchiveDir, leave
    // the size at the buffer's length, so this property does not take the common path.
    EXPECT_EQ(1u, r.size);
    EXPECT_EQ(0, r.bytes[0]);
    mvtest::setDword(mvtest::productKey(), "RegistryFormatVersion", 2);
    EXPECT_EQ("", readString(nullptr, "NoDialupDomainMask"));
    // The version is changed under the open handle and the next read already follows it, so the
    // default may not be cached at open.
    mvtest::setDword(mvtest::productKey(), "RegistryFormatVersion", 3);
    r = read(nullptr, "NoDialupDomainMask", 8);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(2u, r.size);
    EXPECT_STREQ("*", reinterpret_cast<const char*>(r.bytes.data()));
}

TEST_F(PropertyTest, DefaultDomainNameFromMailnameIsRecorded) {
    // Blanks around the name, capital letters and a second line are there to show that the first
    // line is used, trimmed and in lower case.
    mvtest::writeFile(mailname_, "  Mail.Example.ORG \nsecond line\n");
    Read r = read(nullptr, "DefaultDomainName", 4);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ERROR_MORE_DATA, r.error);
    // "mail.example.org" has 16 characters, 17 with the NUL.
    EXPECT_EQ(17u, r.size);
    EXPECT_EQ("mail.example.org", readString(nullptr, "DefaultDomainName"));
    EXPECT_EQ("mail.example.org", readText(mvtest::productKey(), "DefaultDomainName"));
    // Recorded once: a later change of the file no longer matters.
    mvtest::writeFile(mailname_, "other.example\n");
    EXPECT_EQ("mail.example.org", readString(nullptr, "DefaultDomainName"));
    // Recording marks no counter.
    ServerHandle* server = server_;
    // Cleared before the close so that TearDown leaves the handle alone, even if the assertion
    // ends the test here. The close has to come before the counter is read, since that is when
    // marked changes are published.
    server_ = nullptr;
    ASSERT_TRUE(CloseMailServer(server));
    EXPECT_EQ(0u, mvtest::readDword(mvtest::productKey(), "ConfigVersion"));
}

// Without a usable mail name file the default is the host name after its first dot, in lower case:
// Box.Example.org gives example.org. It is recorded in the registry like the name from the file.
TEST_F(PropertyTest, DefaultDomainNameFromTheHostName) {
    char host[MV_DOMAIN_NAME_SIZE] = {};
    DWORD length = sizeof host;
    ASSERT_TRUE(GetTcpipDomainName(HKEY_LOCAL_MACHINE, host, &length));
    std::string expected = host;
    // A name without a dot, or with its first dot at the very end, is kept whole, because cutting
    // it would leave nothing to use.
    if (auto dot = expected.find('.'); dot != std::string::npos && dot + 1 < expected.size())
        expected = expected.substr(dot + 1);
    for (char& c : expected)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    mvtest::writeFile(mailname_, "\n"); // an empty file counts as none
    EXPECT_EQ(expected, readString(nullptr, "DefaultDomainName"));
    EXPECT_EQ(expected, readText(mvtest::productKey(), "DefaultDomainName"));
}

// Which counter a write raises at close, and that only that one moves.
TEST_F(HelmhubTest, EachWriteMarksOneCounter) {
    install({"Outbearer", "Intakegate"});
    // The row decides the counter, not the section. MailLogDir is a server property yet moves the
    // logging counter, while DbEnabled and LogTimeFormat lie in Logging and move the general one.
    // A name without a row counts as general.
    struct Case {
        const char* section;
        const char* name;
        DWORD type;
        const char* counter; // "general", "critical", "logging" or "none"
    } cases[] = {
        {nullptr, "MailSpoolDir", REG_SZ, "critical"},
        {nullptr, "MailInBoxDir", REG_SZ, "critical"},
        {nullptr, "MailLogDir", REG_SZ, "logging"},
        {nullptr, "RetryNow", REG_DWORD, "none"},
        {nullptr, "QuotaSiteNoMsgs", REG_DWORD, "none"},
        {nullptr, "MaxDeliveryThreads", REG_DWORD, "general"},
        {nullptr, "NotInAnyTable", REG_DWORD, "general"},
        {"Logging", "ServerStartStop", REG_DWORD, "logging"},
        {"Logging", "DbEnabled", REG_DWORD, "general"},
        {"Logging", "LogTimeFormat", REG_SZ, "general"},
        {"Intakegate", "PortNo", REG_DWORD, "general"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters are read anew in each round, so a round does not depend on what earlier
        // rows raised. The general and logging counters share the name ConfigVersion and differ by
        // key.
        DWORD general = mvtest::readDword(mvtest::productKey(), "ConfigVersion");
        DWORD critical = mvtest::readDword(mvtest::productKey(), "CriticalConfigVersion");
        DWORD logging = mvtest::readDword(mvtest::productKey("Logging"), "ConfigVersion");
        ServerHandle* server = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server);
        DWORD number = 1;
        const char* text = "/srv/x";
        const void* data = c.type == REG_SZ ? static_cast<const void*>(text) : &number;
        // "/srv/x" has 6 characters, 7 with the NUL; a DWORD takes 4 bytes.
        DWORD size = c.type == REG_SZ ? 7 : 4;
        ASSERT_TRUE(SetMailServerProperty(server, c.section, c.type, c.name, data, size));
        ASSERT_TRUE(CloseMailServer(server));
        std::string moved = "none";
        int count = 0;
        if (mvtest::readDword(mvtest::productKey(), "ConfigVersion") == general + 1)
            moved = "general", ++count;
        if (mvtest::readDword(mvtest::productKey(), "CriticalConfigVersion") == critical + 1)
            moved = "critical", ++count;
        if (mvtest::readDword(mvtest::productKey("Logging"), "ConfigVersion") == logging + 1)
            moved = "logging", ++count;
        // The variable moved keeps just the last match, so a write that raised two counters would
        // be noticed by this count alone.
        EXPECT_LE(count, 1);
        EXPECT_EQ(std::string(c.counter), moved);
    }
}

TEST_F(HelmhubTest, IndicateAndPollOncePerChange) {
    install({"Outbearer"});
    // Two handles on the same server: a writes and publishes, b polls for the news.
    ServerGuard a(OpenMailServer(nullptr));
    ServerGuard b(OpenMailServer(nullptr));
    ASSERT_NE(nullptr, a.get());
    ASSERT_NE(nullptr, b.get());

    // Nothing pending: Indicate succeeds and changes nothing.
    EXPECT_TRUE(IndicateNewMailServerProperties(a.get()));
    EXPECT_EQ(0u, mvtest::readDword(mvtest::productKey(), "ConfigVersion"));

    DWORD value = 5;
    // One write for each counter: general, then logging, then critical. The section "" means the
    // server's own properties, just as null does.
    ASSERT_TRUE(SetMailServerProperty(a.get(), nullptr, REG_DWORD, "RenameAge", &value, 4));
    ASSERT_TRUE(SetMailServerLoggingProperty(a.get(), REG_DWORD, "ErrorFile", &value, 4));
    ASSERT_TRUE(SetMailServerProperty(a.get(), "", REG_SZ, "MailSpoolDir", "/srv/spool", 11));
    // Each of these calls publishes one kind of change, so all three are needed to move the three
    // counters from 0 to 1.
    EXPECT_TRUE(IndicateNewMailServerProperties(a.get()));
    EXPECT_TRUE(IndicateNewMailServerCriticalProperties(a.get()));
    EXPECT_TRUE(IndicateNewMailServerLoggingProperties(a.get()));
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey(), "ConfigVersion"));
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey(), "CriticalConfigVersion"));
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey("Logging"), "ConfigVersion"));

    // The writer does not see its own change; the other handle sees it once.
    EXPECT_FALSE(NewMailServerPropertiesAvailable(a.get()));
    EXPECT_FALSE(NewMailServerCriticalPropertiesAvailable(a.get()));
    EXPECT_FALSE(NewMailServerLoggingPropertiesAvailable(a.get()));
    // A poll that answers TRUE also takes note of the new number, which is why the same question
    // asked again gets FALSE.
    EXPECT_TRUE(NewMailServerPropertiesAvailable(b.get()));
    EXPECT_FALSE(NewMailServerPropertiesAvailable(b.get()));
    EXPECT_TRUE(NewMailServerCriticalPropertiesAvailable(b.get()));
    EXPECT_FALSE(NewMailServerCriticalPropertiesAvailable(b.get()));
    EXPECT_TRUE(NewMailServerLoggingPropertiesAvailable(b.get()));
    EXPECT_FALSE(NewMailServerLoggingPropertiesAvailable(b.get()));

    // Published flags are cleared: closing A raises nothing more.
    CloseMailServer(a.release());
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey(), "ConfigVersion"));
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey(), "CriticalConfigVersion"));
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey("Logging"), "ConfigVersion"));

    // A counter moved back (an older configuration written back) is a
    // change too, seen once.
    mvtest::setDword(mvtest::productKey(), "ConfigVersion", 0);
    mvtest::setDword(mvtest::productKey(), "CriticalConfigVersion", 0);
    mvtest::setDword(mvtest::productKey("Logging"), "ConfigVersion", 0);
    EXPECT_TRUE(NewMailServerPropertiesAvailable(b.get()));
    EXPECT_FALSE(NewMailServerPropertiesAvailable(b.get()));
    EXPECT_TRUE(NewMailServerCriticalPropertiesAvailable(b.get()));
    EXPECT_FALSE(NewMailServerCriticalPropertiesAvailable(b.get()));
    EXPECT_TRUE(NewMailServerLoggingPropertiesAvailable(b.get()));
    EXPECT_FALSE(NewMailServerLoggingPropertiesAvailable(b.get()));
}

TEST(PropertyTables, RowsAsShipped) {
    // A table has no stored length; it ends at the row whose Name is null. The pointers collected
    // point into the table itself.
    auto rows = [](const PropertyDef* table) {
        std::vector<const PropertyDef*> all;
        for (const PropertyDef* row = table; row->Name != nullptr; ++row)
            all.push_back(row);
        return all;
    };
    auto server = rows(helmhub::kServerTable);
    auto logging = rows(helmhub::kLoggingTable);
    // Adding or removing a row means changing these totals as well.
    EXPECT_EQ(105u, server.size());
    EXPECT_EQ(44u, logging.size());
    for (const auto* table : {&server, &logging}) {
        std::set<std::string> names;
        for (const PropertyDef* row : *table) {
            // The insert reports false for a name already in the set. The comparison respects
            // letter case, as the row lookup does.
            EXPECT_TRUE(names.insert(row->Name).second) << "duplicate " << row->Name;
            EXPECT_EQ(0u, row->PropertyFlags & PropertyReadOnly) << row->Name;
            EXPECT_TRUE(row->PropertyType == REG_SZ || row->PropertyType == REG_DWORD ||
                        row->PropertyType == REG_MULTI_SZ);
        }
    }
    // The historical names stay as installations have them.
    EXPECT_NE(nullptr, helmhub::findRow(helmhub::kServerTable, "NoThirdParyRelay"));
    EXPECT_EQ(nullptr, helmhub::findRow(helmhub::kServerTable, "NoThirdPartyRelay"));
    // One length per database log insert, DbParamLength0 to DbParamLength7, in order.
    for (int i = 0; i < 8; ++i) {
        std::string name = "DbParamLength" + std::to_string(i);
        const PropertyDef* row = helmhub::findRow(helmhub::kLoggingTable, name.c_str());
        ASSERT_NE(nullptr, row) << name;
        EXPECT_EQ(30u, row->DefaultValue.Number);
        if (i > 0) {
            // Asking for row - 1 requires the rows to be direct neighbours: inserting another row
            // between two lengths would fail here even if the order stayed right.
            EXPECT_EQ(row - 1, helmhub::findRow(helmhub::kLoggingTable,
                                                ("DbParamLength" + std::to_string(i - 1)).c_str()));
        }
    }
    int eventClasses = 0;
    for (const PropertyDef* row : logging)
        eventClasses += (row->PropertyFlags & PropertyLoggingConfig) != 0;
    EXPECT_EQ(22, eventClasses);
    const PropertyDef* dialupTime = helmhub::findRow(helmhub::kServerTable, "DialupTime");
    ASSERT_NE(nullptr, dialupTime);
    EXPECT_EQ(0x80000000u, dialupTime->DefaultValue.Number);
    // The flags are compared as a whole, so a further flag on this row would fail too.
    EXPECT_EQ(static_cast<DWORD>(PropertyRuntimeState), dialupTime->PropertyFlags);
}

} // namespace
