// Delivery status notifications: xtext, status texts, and notices as a mail reader sees them.
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helmhub.h"
#include "platform/registry.h"
#include "testkit/testkit.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "support/postkit/dsn_internal.h"

namespace {

// Checks the xtext coders, the status texts, the choice of a MIME boundary and complete notices.
// The plain tests call the functions directly. The DsnTest ones fill a record from info(), attach
// an original held in memory and call CreateDsn, which queues a .MSG and a .RCP file in incoming_.
// queued() then finds the files and read() has Python's email parser dump the message as lines of
// text, so the expectations concern what a mail reader would see, not the raw bytes.
std::string encode(const char* text, DWORD size = 256) {
    // One byte more than the coder is told about, so that a write past the end changes the last
    // '#'. The coder must also put a NUL within size, because the result is read as a C string.
    std::vector<char> out(size + 1, '#');
    EncodeXtext(text, out.data(), size);
    EXPECT_EQ(out[size], '#') << "wrote past the buffer";
    return out.data();
}

// Uses the same guard byte as encode; size limits the decoded text, not the input.
std::string decode(const char* text, DWORD size = 256) {
    std::vector<char> out(size + 1, '#');
    DecodeXtext(text, out.data(), size);
    EXPECT_EQ(out[size], '#') << "wrote past the buffer";
    return out.data();
}

} // namespace

TEST(Xtext, EncodeAndDecodeTable) {
    // Each row is checked in both directions. "+" and "=" are escaped because they have a meaning
    // in xtext, and so are blanks, control characters and bytes from 0x7F up, while "!" and "~",
    // the ends of the printable range, pass unchanged. The 0xFF byte must come out as FF even
    // where char is signed.
    struct Case {
        const char* plain;
        const char* xtext;
    } cases[] = {
        {"a+b=c@x.test", "a+2Bb+3Dc@x.test"},
        {"with blank", "with+20blank"},
        {"\x01\x7f\xff~!", "+01+7F+FF~!"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(encode(c.plain), c.xtext);
        EXPECT_EQ(decode(c.xtext), c.plain);
    }
}

TEST(Xtext, BoundsAndMalformedElements) {
    // An element is written only whole, with room for the NUL.
    EXPECT_EQ(encode(" abc", 3), "");
    // "ab+20" is five characters and needs a sixth byte for the NUL, so with five the whole
    // element is dropped, not cut to "ab+2".
    EXPECT_EQ(encode("ab cd", 5), "ab");
    EXPECT_EQ(encode("ab cd", 6), "ab+20");
    EXPECT_EQ(encode("abc", 2), "a");
    EXPECT_EQ(encode("abc", 1), "");
    // Decoding stops before a "+" that is not followed by two upper-case digits.
    EXPECT_EQ(decode("ab+2bcd"), "ab");
    // One digit after the "+" is as bad as none, and in the next line G is no hexadecimal digit.
    // In both cases the text before the "+" is kept.
    EXPECT_EQ(decode("ab+4"), "ab");
    EXPECT_EQ(decode("ab+G0x"), "ab");
    // The escape takes three characters of input but one of output, so "a+b" and its NUL just fill
    // the four bytes.
    EXPECT_EQ(decode("a+2Bbcdef", 4), "a+b");
}

TEST(DsnStatus, Texts) {
    // The three numbers are class, subject and detail, and each may be unknown by itself. 5.2.5
    // still names its subject, 7.7.7 still names subject and detail under an unknown class, and
    // 4.9.9 has no known subject to name. A detail of 0 has its own text and is not an unknown
    // code.
    struct Case {
        DeliveryStatus status;
        const char* text;
    } cases[] = {
        {{5, 1, 1}, "5.1.1 (Permanent failure - addressing: bad destination mailbox address)"},
        {{2, 0, 0}, "2.0.0 (Success - no additional status information available)"},
        {{4, 9, 9}, "4.9.9 (Persistent transient failure - unknown status code)"},
        {{4, 4, 1}, "4.4.1 (Persistent transient failure - routing/network: no answer from host)"},
        {{5, 3, 0},
         "5.3.0 (Permanent failure - system: no additional status information available)"},
        {{5, 2, 5}, "5.2.5 (Permanent failure - mailbox: unknown status code)"},
        {{7, 7, 7}, "7.7.7 (Unknown class - security: message integrity failure)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(postkit::dsn::statusText(c.status), c.text);
    EXPECT_STREQ(postkit::dsn::actionText(DsnActionDelayed), "delayed");
    EXPECT_STREQ(postkit::dsn::actionText(9), "unknown");
}

// Gives each test a fresh root with an empty incoming folder and an open server, so whatever
// queued() finds was made by that test.
class DsnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        mvtest::seedServer();
        incoming_ = root_->path() + "/SPOOL/incoming";
        // mkdir makes one level at a time, so SPOOL has to come before incoming.
        ASSERT_EQ(mkdir((root_->path() + "/SPOOL").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(incoming_.c_str(), 0700), 0);
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
        char host[MV_DOMAIN_NAME_SIZE];
        DWORD size = sizeof host;
        // Kept for comparison: the notice names this host as Reporting-MTA when the record gives
        // none.
        ASSERT_TRUE(GetMailServerConstant(server_, "HostName", host, &size));
        host_ = host;
    }
    void TearDown() override {
        CloseMailServer(server_);
        MvRegCloseHives();
        root_.reset();
    }

    // The smallest record to start from. OriginalMessage must be set to -1 because the zero left
    // by the initialiser is a valid descriptor.
    DsnInfo info() const {
        DsnInfo dsn{};
        dsn.Size = DSN_INFO_SIZE;
        dsn.Server = server_;
        dsn.OriginalMessage = -1;
        return dsn;
    }

    // The base names of the files in incoming with the extension.
    std::vector<std::string> queued(const char* extension) const {
        std::vector<std::string> names;
        DIR* dir = opendir(incoming_.c_str());
        // readdir promises no order, so a test that cares which notice came first has to sort the
        // names.
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            // The extensions asked for are four characters long with their dot. The length check
            // also keeps substr from throwing on "." and "..".
            if (name.size() > 4 && name.substr(name.size() - 4) == extension)
                names.push_back(name.substr(0, name.size() - 4));
        }
        closedir(dir);
        return names;
    }

    // What python3's email module reads from the queued message.
    std::string read(const std::string& id) const {
        std::string out;
        std::string err;
        int rc = mvtest::runProgram(
            {"/usr/bin/python3", POSTKIT_TEST_DIR "/dsn_read.py", incoming_ + "/" + id + ".MSG"},
            &out, &err);
        EXPECT_EQ(rc, 0) << err;
        return out;
    }

    // Returns a descriptor placed at the start of the text; the write leaves it at the end, where
    // a reader would find nothing. The caller closes it.
    static int memoryFile(const std::string& text) {
        int fd = memfd_create("original", MFD_CLOEXEC);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        lseek(fd, 0, SEEK_SET);
        return fd;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::string incoming_;
    ServerHandle* server_ = nullptr;
    std::string host_;
};

// The added newline pins the end of the line, so "parts=3" is not satisfied by "parts=30". A
// failure prints the whole dump.
#define EXPECT_HAS_LINE(text, line)                                                                \
    EXPECT_NE((text).find(std::string(line) + "\n"), std::string::npos) << (text)
#define EXPECT_NO_TEXT(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text)

TEST_F(DsnTest, RefusesBadRecords) {
    DsnInfo dsn = info();
    // Cleared before each call, so that the code left by an earlier refusal cannot satisfy the
    // check.
    SetLastError(0);
    EXPECT_FALSE(CreateDsn(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    dsn.Size = 60;
    SetLastError(0);
    EXPECT_FALSE(CreateDsn(&dsn));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A fresh record restores the right Size, leaving the null server as the reason for the
    // refusal.
    dsn = info();
    dsn.Server = nullptr;
    SetLastError(0);
    EXPECT_FALSE(CreateDsn(&dsn));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A refused record must leave nothing behind in the queue.
    EXPECT_TRUE(queued(".MSG").empty());
}

TEST_F(DsnTest, FailedAndDelayedRecipientsWithTheWholeOriginal) {
    const DWORD when = 1700000000;
    // One entry more than is used: no count is passed, and the zeroed last entry, with its null
    // FinalRecipient, ends the list.
    DsnRecipientInfo recipients[3] = {};
    recipients[0].FinalRecipient = "gone@remote.test";
    recipients[0].OriginalRecipient = "Gone@Remote.test";
    recipients[0].Action = DsnActionFailed;
    recipients[0].Status = {5, 1, 1};
    recipients[0].RemoteMta = "mx.remote.test";
    // A peer's multi-line reply must not add a field or a part.
    recipients[0].DiagnosticCode =
        "550-5.1.1 first line\r\n550 5.1.1 second\r\nX-Injected: yes\r\n\r\n--b--";
    recipients[0].LastAttemptDate = when;
    recipients[0].WillRetryUntil = when + 3600; // not for a failed recipient
    recipients[1].FinalRecipient = "slow@remote.test";
    recipients[1].Action = DsnActionDelayed;
    recipients[1].Status = {4, 4, 1};
    recipients[1].WillRetryUntil = when + 7200;
    recipients[1].SmtpRemoteRecipient = "slow@mx.remote.test";

    // The original is in SMTP data form, with leading dots doubled and a lone dot as its end. The
    // returned part must show ".dotted" and no closing dot.
    int original = memoryFile("From: a@here.test\r\nSubject: hi\r\n\r\nbody\r\n..dotted\r\n.\r\n");
    DsnInfo dsn = info();
    dsn.To = "a@here.test";
    dsn.From = "Mail Delivery Subsystem <postmaster@here.test>";
    // The second line begins with a dot to show that the text reaches the reader with exactly that
    // one dot.
    dsn.HumanReadableText = "Your mail could not be delivered.\r\n.leading dot\r\n";
    dsn.OriginalEnvelopeId = "env-1";
    dsn.ReceivedFromMta = "client.here.test";
    dsn.ArrivalDate = when;
    dsn.Recipients = recipients;
    dsn.OriginalMessage = original;
    ASSERT_TRUE(CreateDsn(&dsn)) << GetLastError();
    close(original);

    std::vector<std::string> ids = queued(".RCP");
    ASSERT_EQ(ids.size(), 1u);
    // The null sender, the To address as the one recipient.
    int fd = open((incoming_ + "/" + ids[0] + ".RCP").c_str(), O_RDONLY);
    MessageInfo message{};
    // Both reads use the same descriptor and depend on its position: the message record comes
    // first, then the recipients.
    message.Size = MESSAGE_INFO_SIZE;
    ASSERT_TRUE(RcpReadMessageInfo(fd, &message));
    // An empty return path keeps a notice that cannot be delivered from causing another notice.
    EXPECT_STREQ(message.ReturnPath, "");
    RcpFreeMessageInfo(&message);
    RecipientInfo rcpt{};
    rcpt.Size = RECIPIENT_INFO_SIZE;
    ASSERT_TRUE(RcpReadRecipientInfo(fd, &rcpt));
    EXPECT_STREQ(rcpt.Recipient, "a@here.test");
    RcpFreeRecipientInfo(&rcpt);
    close(fd);

    std::string seen = read(ids[0]);
    EXPECT_HAS_LINE(seen, "type=multipart/report");
    EXPECT_HAS_LINE(seen, "report-type=delivery-status");
    EXPECT_HAS_LINE(seen, "header.Subject=Delivery Status Notification");
    EXPECT_HAS_LINE(seen, "header.Auto-Submitted=auto-replied");
    EXPECT_HAS_LINE(seen, "defects=0");
    EXPECT_HAS_LINE(seen, "parts=3");
    EXPECT_HAS_LINE(seen, "part0.type=text/plain");
    // The dump writes a line end as a backslash and an n, hence the doubled backslashes here.
    EXPECT_HAS_LINE(seen, "part0.text=Your mail could not be delivered.\\n.leading dot\\n\\n");
    EXPECT_HAS_LINE(seen, "part1.type=message/delivery-status");
    // One block describes the message and one more follows for each of the two recipients.
    EXPECT_HAS_LINE(seen, "part1.blocks=3");
    EXPECT_HAS_LINE(seen, "part1.block0.fields=Original-Envelope-Id,Reporting-MTA,"
                          "Received-From-MTA,Arrival-Date");
    EXPECT_HAS_LINE(seen, "part1.block0.Reporting-MTA=dns; " + host_);
    EXPECT_HAS_LINE(seen, "part1.block0.Received-From-MTA=dns; client.here.test");
    // The list pins both the order and the absence of fields: Will-Retry-Until is missing although
    // the record sets it, because this recipient has failed.
    EXPECT_HAS_LINE(seen, "part1.block1.fields=Original-Recipient,Final-Recipient,Action,Status,"
                          "Remote-MTA,Diagnostic-Code,Last-Attempt-Date");
    EXPECT_HAS_LINE(seen, "part1.block1.Final-Recipient=rfc822; gone@remote.test");
    EXPECT_HAS_LINE(seen, "part1.block1.Action=failed");
    EXPECT_HAS_LINE(seen, "part1.block1.Status=5.1.1 (Permanent failure - addressing: bad "
                          "destination mailbox address)");
    // Each run of line breaks has become one blank, even the empty line before "--b--", so the
    // peer's text stays inside this one field.
    EXPECT_HAS_LINE(seen, "part1.block1.Diagnostic-Code=smtp; 550-5.1.1 first line 550 5.1.1 "
                          "second X-Injected: yes --b--");
    // Fields the record leaves unset are left out, not written empty, and the retry time does
    // appear for a delayed recipient.
    EXPECT_HAS_LINE(seen, "part1.block2.fields=Final-Recipient,Action,Status,Will-Retry-Until,"
                          "SMTP-Remote-Recipient");
    EXPECT_HAS_LINE(seen, "part1.block2.Action=delayed");
    EXPECT_HAS_LINE(seen, "part1.block2.Status=4.4.1 (Persistent transient failure - "
                          "routing/network: no answer from host)");
    EXPECT_HAS_LINE(seen, "part2.type=message/rfc822");
    EXPECT_HAS_LINE(seen, "part2.header.Subject=hi");
    EXPECT_HAS_LINE(seen, "part2.body=body\\n.dotted\\n");
}

TEST_F(DsnTest, HeadersOnlyAndDistinctBoundaries) {
    DsnRecipientInfo recipients[2] = {};
    recipients[0].FinalRecipient = "x@remote.test";
    recipients[0].Action = DsnActionFailed;
    recipients[0].Status = {5, 0, 0};
    // Headers only: the copy ends with the header's empty line.
    int original = memoryFile("Subject: first\r\n\r\nsecret body\r\n.\r\n");
    DsnInfo dsn = info();
    dsn.Flags = DSN_RETURN_HEADERS_ONLY;
    dsn.To = "a@here.test";
    // A given ReportingMta is used as it stands, with its own type prefix, in place of "dns; " and
    // the host name.
    dsn.ReportingMta = "mta; gateway.test";
    dsn.Recipients = recipients;
    dsn.OriginalMessage = original;
    ASSERT_TRUE(CreateDsn(&dsn)) << GetLastError();
    close(original);
    // A file cut short, without an end-of-data line or a last line end.
    original = memoryFile("Subject: second\r\n\r\ncut short");
    // The record is used again, so the flag has to be cleared and the closed descriptor replaced;
    // the other fields carry over.
    dsn.Flags = 0;
    dsn.OriginalMessage = original;
    ASSERT_TRUE(CreateDsn(&dsn)) << GetLastError();
    close(original);

    std::vector<std::string> ids = queued(".MSG");
    ASSERT_EQ(ids.size(), 2u);
    // This relies on queue names sorting in the order the notices were made, since the directory
    // listing itself has no such order.
    std::string first = read(std::min(ids[0], ids[1]));
    std::string second = read(std::max(ids[0], ids[1]));
    EXPECT_HAS_LINE(first, "part1.block0.Reporting-MTA=mta; gateway.test");
    EXPECT_HAS_LINE(first, "part2.type=message/rfc822-headers");
    EXPECT_HAS_LINE(first, "part2.header.Subject=first");
    EXPECT_NO_TEXT(first, "secret body");
    EXPECT_HAS_LINE(second, "part2.type=message/rfc822");
    // No line end is shown after the text: the break before the closing delimiter belongs to the
    // delimiter, not to the body.
    EXPECT_HAS_LINE(second, "part2.body=cut short");
    for (const std::string* seen : {&first, &second}) {
        EXPECT_HAS_LINE(*seen, "defects=0");
        EXPECT_HAS_LINE(*seen, "parts=3");
    }
    // Cuts out the boundary line. The search for its end starts at at + 1 because the match itself
    // begins with a newline.
    auto boundary = [](const std::string& seen) {
        size_t at = seen.find("\nboundary=");
        return seen.substr(at, seen.find('\n', at + 1) - at);
    };
    EXPECT_NE(boundary(first), boundary(second));
}

TEST(DsnBoundary, NoneOpensALineOfTheTexts) {
    using postkit::dsn::opensLineWith;
    // With "B" as the boundary, "--B" counts only at the very start or right after a line feed.
    // What follows it does not matter, so "--B--" and "--B tail" count as well.
    struct Case {
        const char* Text;
        bool Opens;
    } cases[] =
        {
            {"--B", true},        {"x\r\n--B--\r\n", true}, {"x\n--B tail", true},
            {" --B\r\n", false},  {"x--B\r\n", false},      {"--A\r\n-B\r\n", false},
            {"..--B\r\n", false}, // a stuffed ".--B" is no delimiter once unstuffed
        };
    for (const Case& c : cases)
        EXPECT_EQ(opensLineWith(c.Text, "B"), c.Opens) << c.Text;

    std::vector<std::string> offered = {"A", "B", "C"};
    size_t at = 0;
    // Hands out A, B and C in turn, then empty strings, which stand for a source that has run dry.
    auto next = [&] { return at < offered.size() ? offered[at++] : std::string(); };
    // A is passed over because it opens a line of the second text, so all the texts have to be
    // searched, not just the first.
    EXPECT_EQ(postkit::dsn::pickBoundary({"text\r\n", "x\r\n--A\r\n"}, next), "B");
    at = 0;
    // All three candidates are taken, so the empty string comes back instead of a boundary that
    // would clash.
    EXPECT_EQ(postkit::dsn::pickBoundary({"--A\r\n--B\r\n--C\r\n"}, next), "");

    std::string first = postkit::dsn::randomBoundary();
    EXPECT_EQ(first.size(), 34u);
    // Two draws in a row must differ, or notices made close together could share a delimiter.
    EXPECT_NE(first, postkit::dsn::randomBoundary());
}

TEST_F(DsnTest, AnOriginalCannotAddAPart) {
    // The sender guesses the delimiter as it once was made: counter, process,
    // time, product and host.
    std::string forged = "Subject: guess\r\n\r\nhello\r\n";
    unsigned now = static_cast<unsigned>(time(nullptr));
    // Eight counters times four seconds, from one before now to two after, give 32 forged
    // delimiters. The process id is this test's own, because CreateDsn runs in the same process.
    for (unsigned counter = 1; counter <= 8; ++counter)
        for (unsigned t = now - 1; t <= now + 2; ++t)
            forged += "--" + std::to_string(counter) + "/" + std::to_string(getpid()) + "/" +
                      std::to_string(t) + "/Mervane/" + host_ +
                      "\r\nContent-Type: text/html\r\n\r\n<b>from the postmaster</b>\r\n";
    DsnRecipientInfo recipients[2] = {};
    recipients[0].FinalRecipient = "x@remote.test";
    recipients[0].Action = DsnActionFailed;
    recipients[0].Status = {5, 0, 0};
    DsnInfo dsn = info();
    dsn.To = "a@here.test";
    dsn.Recipients = recipients;
    // Several notices are made so that a counter moving from one to the next would still meet one
    // of the guesses.
    for (int i = 0; i < 3; ++i) {
        int original = memoryFile(forged + ".\r\n");
        dsn.OriginalMessage = original;
        ASSERT_TRUE(CreateDsn(&dsn)) << GetLastError();
        close(original);
    }
    for (const std::string& id : queued(".MSG")) {
        std::string seen = read(id);
        EXPECT_HAS_LINE(seen, "parts=3");
        EXPECT_HAS_LINE(seen, "defects=0");
        // The "=" ties the match to a type line of the dump. The forged "Content-Type: text/html"
        // has a blank there and may stay as plain text within the returned message.
        EXPECT_NO_TEXT(seen, "=text/html");
        EXPECT_HAS_LINE(seen, "part2.header.Subject=guess");
    }
}

TEST_F(DsnTest, TheReturnedPartIsBounded) {
    DsnRecipientInfo recipients[2] = {};
    recipients[0].FinalRecipient = "x@remote.test";
    recipients[0].Action = DsnActionFailed;
    recipients[0].Status = {5, 0, 0};
    std::string manyLines;
    // Adds numbered header lines until the text reaches 1 MiB, well over both bounds below.
    for (int i = 0; manyLines.size() < (1u << 20); ++i)
        manyLines += "X-Line-" + std::to_string(i) + ": " + std::string(60, 'h') + "\r\n";
    // Bound is the size the queued file should come close to: 64 KiB when just the header is
    // returned, 256 KiB for a whole message. The single 300 KiB line shows that the cut may fall
    // within a line and need not wait for its end.
    struct Case {
        const char* Name;
        DWORD Flags;
        std::string Original;
        size_t Bound;
    } cases[] = {
        {"a big header", DSN_RETURN_HEADERS_ONLY, manyLines + "\r\nbody\r\n.\r\n", 64 * 1024},
        {"one long header line", DSN_RETURN_HEADERS_ONLY,
         "Subject: " + std::string(300 * 1024, 's') + "\r\n\r\nbody\r\n.\r\n", 64 * 1024},
        {"a big message", 0, "Subject: big\r\n\r\n" + manyLines + ".\r\n", 256 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears out the previous case's files, so that the one name found below belongs to this
        // case.
        for (const std::string& name : queued(".MSG")) {
            unlink((incoming_ + "/" + name + ".MSG").c_str());
            unlink((incoming_ + "/" + name + ".RCP").c_str());
        }
        int original = memoryFile(c.Original);
        DsnInfo dsn = info();
        dsn.Flags = c.Flags;
        dsn.To = "a@here.test";
        dsn.HumanReadableText = "Not delivered.\r\n";
        dsn.Recipients = recipients;
        dsn.OriginalMessage = original;
        ASSERT_TRUE(CreateDsn(&dsn)) << GetLastError();
        close(original);
        std::vector<std::string> ids = queued(".MSG");
        ASSERT_EQ(ids.size(), 1u);
        struct stat st {};
        ASSERT_EQ(stat((incoming_ + "/" + ids[0] + ".MSG").c_str(), &st), 0);
        // For the 64 KiB cases the file must lie between 61440 and 69632 bytes. The lower limit
        // shows that the copy was cut near the bound and not dropped; the upper one leaves room
        // for the rest of the notice.
        EXPECT_GT(static_cast<size_t>(st.st_size), c.Bound - 4096);
        EXPECT_LT(static_cast<size_t>(st.st_size), c.Bound + 4096);
        std::string seen = read(ids[0]);
        EXPECT_HAS_LINE(seen, "parts=3");
        EXPECT_HAS_LINE(seen, "defects=0");
        // The cut is announced after the caller's own text. Matching stops before the amount, so
        // its wording is left open.
        EXPECT_NE(
            seen.find("part0.text=Not delivered.\\n\\n\\nThe returned copy of your message was "
                      "cut short after "),
            std::string::npos)
            << seen.substr(0, 2000);
    }
}
