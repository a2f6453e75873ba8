// Recipient files: hand-made files, round trips, refusals and dates.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "postkit_spool.h"

namespace {

// A file in memory holding the given text, positioned at its start.
int memoryFile(const std::string& text) {
    int fd = memfd_create("rcp", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string contents(int fd) {
    off_t end = lseek(fd, 0, SEEK_END);
    std::string text(static_cast<size_t>(end), '\0');
    EXPECT_EQ(pread(fd, text.data(), text.size(), 0), end);
    return text;
}

MessageInfo newMessage() {
    MessageInfo info{};
    info.Size = MESSAGE_INFO_SIZE;
    return info;
}

RecipientInfo newRecipient(const char* address = "") {
    RecipientInfo info{};
    info.Size = RECIPIENT_INFO_SIZE;
    std::strncpy(info.Recipient, address, sizeof info.Recipient - 1);
    return info;
}

// Reads the message block and every recipient until the end of the list.
std::vector<std::string> readAll(int fd, MessageInfo& message) {
    EXPECT_TRUE(RcpReadMessageInfo(fd, &message));
    std::vector<std::string> recipients;
    RecipientInfo rcpt = newRecipient();
    while (RcpReadRecipientInfo(fd, &rcpt)) {
        recipients.push_back(rcpt.Recipient);
        RcpFreeRecipientInfo(&rcpt);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    return recipients;
}

} // namespace

TEST(RecipientFile, MessageIdAloneWritesTwoLines) {
    int fd = memoryFile("");
    MessageInfo info = newMessage();
    std::strcpy(info.MessageId, "B0000000001@host");
    ASSERT_TRUE(RcpWriteMessageInfo(fd, &info));
    EXPECT_EQ(contents(fd), "Message-ID: B0000000001@host\r\n\r\n");
    close(fd);
}

TEST(RecipientFile, RoundTripOfEveryField) {
    int fd = memoryFile("");
    MessageInfo out = newMessage();
    std::strcpy(out.MessageId, "B0000000042@mx.example.org");
    std::strcpy(out.ReturnPath, "<sender@example.com>");
    char mta[] = "client.example.com";
    char envid[] = "QQ314159";
    out.ReceivedFromMta = mta;
    out.DsnEnvelopeId = envid;
    out.ArrivalDate = 946684800;
    out.LastTried = 946684900;
    out.TryNumber = 3;
    out.Body8Bit = 1;
    out.DsnReturnContent = DSN_RETURN_HDRS;
    ASSERT_TRUE(RcpWriteMessageInfo(fd, &out));
    RecipientInfo r1 = newRecipient("a@x.test");
    std::strcpy(r1.OriginalAddress, "alias@x.test");
    char orcpt[] = "rfc822;alias@x.test";
    r1.DsnOriginalRecipient = orcpt;
    r1.DsnNotify = DSN_NOTIFY_SUCCESS | DSN_NOTIFY_FAILURE;
    ASSERT_TRUE(RcpWriteRecipientInfo(fd, &r1));
    RecipientInfo r2 = newRecipient("b@x.test");
    ASSERT_TRUE(RcpWriteRecipientInfo(fd, &r2));
    EXPECT_NE(contents(fd).find("Arrival-Date: 946684800 ("), std::string::npos);

    lseek(fd, 0, SEEK_SET);
    MessageInfo in = newMessage();
    ASSERT_TRUE(RcpReadMessageInfo(fd, &in));
    EXPECT_STREQ(in.MessageId, out.MessageId);
    EXPECT_STREQ(in.ReturnPath, out.ReturnPath);
    EXPECT_STREQ(in.ReceivedFromMta, mta);
    EXPECT_STREQ(in.DsnEnvelopeId, envid);
    EXPECT_EQ(in.ArrivalDate, out.ArrivalDate);
    EXPECT_EQ(in.LastTried, out.LastTried);
    EXPECT_EQ(in.TryNumber, 3u);
    EXPECT_EQ(in.Body8Bit, 1u);
    EXPECT_EQ(in.DsnReturnContent, DSN_RETURN_HDRS);
    RcpFreeMessageInfo(&in);
    EXPECT_EQ(in.ReceivedFromMta, nullptr);

    RecipientInfo rin = newRecipient();
    ASSERT_TRUE(RcpReadRecipientInfo(fd, &rin));
    EXPECT_STREQ(rin.Recipient, "a@x.test");
    EXPECT_STREQ(rin.OriginalAddress, "alias@x.test");
    EXPECT_STREQ(rin.DsnOriginalRecipient, orcpt);
    EXPECT_EQ(rin.DsnNotify, DSN_NOTIFY_SUCCESS | DSN_NOTIFY_FAILURE);
    RcpFreeRecipientInfo(&rin);
    ASSERT_TRUE(RcpReadRecipientInfo(fd, &rin));
    EXPECT_STREQ(rin.Recipient, "b@x.test");
    EXPECT_FALSE(RcpReadRecipientInfo(fd, &rin));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    close(fd);
}

TEST(RecipientFile, HandMadeFiles) {
    struct Case {
        const char* name;
        const char* text;
        const char* messageId;
        std::vector<std::string> recipients;
    } cases[] = {
        {"lower-case key, brackets and blanks",
         "message-id:   <B1@h>  \r\n\r\nRecipient: a@x\r\n\r\n",
         "B1@h",
         {"a@x"}},
        {"no final empty line",
         "Message-ID: B2@h\r\n\r\nRecipient: a@x\r\nRecipient: b@x",
         "B2@h",
         {"a@x", "b@x"}},
        {"recipient ends the message block",
         "Message-ID: B3@h\r\nRecipient: a@x\r\n",
         "B3@h",
         {"a@x"}},
        {"unknown keys skipped",
         "Message-ID: B4@h\r\nX-Whatever: 1\r\n\r\nFoo: bar\r\n"
         "Recipient: a@x\r\n\r\n",
         "B4@h",
         {"a@x"}},
        {"bare LF line ends",
         "Message-ID: B5@h\n\nRecipient: a@x\n\nRecipient: b@x\n\n",
         "B5@h",
         {"a@x", "b@x"}},
        {"double empty line gives an empty recipient",
         "Message-ID: B6@h\r\n\r\nRecipient: a@x\r\n\r\n\r\nRecipient: b@x\r\n",
         "B6@h",
         {"a@x", "", "b@x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = memoryFile(c.text);
        MessageInfo message = newMessage();
        std::vector<std::string> got = readAll(fd, message);
        EXPECT_STREQ(message.MessageId, c.messageId);
        EXPECT_EQ(got, c.recipients);
        RcpFreeMessageInfo(&message);
        close(fd);
    }
}

// Readers go on from where a block read stopped (the next block, or an
// append): each read ends right behind its block, wherever the file's reads
// fall, and an unseekable descriptor is still read whole.
TEST(RecipientFile, EachReadEndsRightBehindItsBlock) {
    const std::string pad = "X-Pad: " + std::string(5000, 'p') + "\r\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty lines between blocks", "Message-ID: B1@h\r\n" + pad +
                                           "\r\nRecipient: a@x\r\n\r\nRecipient: b@x\r\n" + pad +
                                           "\r\nRecipient: c@x\r\n\r\n"},
        {"a recipient line ends each block", "Message-ID: B2@h\r\n" + pad +
                                                 "Recipient: a@x\r\nRecipient: b@x\r\n" + pad +
                                                 "Recipient: c@x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<off_t> ends; // where each block's read must stop
        for (size_t at = c.text.find("Recipient: "); at != std::string::npos;
             at = c.text.find("Recipient: ", at + 1))
            ends.push_back(static_cast<off_t>(at));
        ends.push_back(static_cast<off_t>(c.text.size()));
        int fd = memoryFile(c.text);
        MessageInfo message = newMessage();
        ASSERT_TRUE(RcpReadMessageInfo(fd, &message));
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), ends[0]);
        std::vector<std::string> got;
        RecipientInfo rcpt = newRecipient();
        while (RcpReadRecipientInfo(fd, &rcpt)) {
            got.push_back(rcpt.Recipient);
            RcpFreeRecipientInfo(&rcpt);
            ASSERT_LT(got.size(), ends.size());
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), ends[got.size()]);
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
        EXPECT_EQ(got, (std::vector<std::string>{"a@x", "b@x", "c@x"}));
        RcpFreeMessageInfo(&message);
        close(fd);
    }
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string text = cases[0].text;
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(ends[1]);
    MessageInfo message = newMessage();
    EXPECT_EQ(readAll(ends[0], message), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
    RcpFreeMessageInfo(&message);
    close(ends[0]);
}

TEST(RecipientFile, ValueForms) {
    int fd = memoryFile("Message-ID: B7@h\r\nDsn-Return-Content: hdrs\r\nBody-8Bit: FALSE\r\n"
                        "Arrival-Date: 946684800 (Sat, 1 Jan 2000 01:00:00 +0100)\r\n\r\n");
    MessageInfo message = newMessage();
    ASSERT_TRUE(RcpReadMessageInfo(fd, &message));
    EXPECT_EQ(message.DsnReturnContent, DSN_RETURN_HDRS);
    EXPECT_EQ(message.Body8Bit, 0u);
    EXPECT_EQ(message.ArrivalDate, 946684800u);
    close(fd);

    std::string longAddress(600, 'a');
    fd = memoryFile("Message-ID: B8@h\r\n\r\nRecipient: " + longAddress + "\r\n\r\n");
    MessageInfo m2 = newMessage();
    ASSERT_TRUE(RcpReadMessageInfo(fd, &m2));
    RecipientInfo r = newRecipient();
    ASSERT_TRUE(RcpReadRecipientInfo(fd, &r));
    EXPECT_EQ(std::strlen(r.Recipient), 521u);
    close(fd);
}

TEST(RecipientFile, RefusesLineBreaksAndBadSizes) {
    int fd = memoryFile("");
    RecipientInfo r = newRecipient("a@x.test\r\nRecipient: evil@y.test");
    EXPECT_FALSE(RcpWriteRecipientInfo(fd, &r));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    RecipientInfo r2 = newRecipient("a@x.test");
    char orcpt[] = "rfc822;a@x\nDsn-Notify: 1";
    r2.DsnOriginalRecipient = orcpt;
    EXPECT_FALSE(RcpWriteRecipientInfo(fd, &r2));
    MessageInfo m = newMessage();
    std::strcpy(m.MessageId, "B9@h");
    std::strcpy(m.ReturnPath, "x@y\r\n\r\nRecipient: evil@z");
    EXPECT_FALSE(RcpWriteMessageInfo(fd, &m));
    char envid[] = "id\r";
    MessageInfo m2 = newMessage();
    m2.DsnEnvelopeId = envid;
    EXPECT_FALSE(RcpWriteMessageInfo(fd, &m2));
    EXPECT_EQ(contents(fd), "") << "a refused block writes nothing";

    MessageInfo wrong = newMessage();
    wrong.Size = 855;
    EXPECT_FALSE(RcpWriteMessageInfo(fd, &wrong));
    EXPECT_FALSE(RcpReadMessageInfo(fd, &wrong));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(wrong.Size, 855u);
    EXPECT_FALSE(RcpWriteMessageInfo(-1, &m2));
    close(fd);
}

TEST(DateString, ZonesAndSizes) {
    struct Case {
        const char* tz;
        const char* expected;
    } cases[] = {
        {"UTC0", "Sat, 1 Jan 2000 00:00:00 +0000"},
        {"EST5", "Fri, 31 Dec 1999 19:00:00 -0500"},
        {"NST3:30", "Fri, 31 Dec 1999 20:30:00 -0330"},
        {"CET-1", "Sat, 1 Jan 2000 01:00:00 +0100"},
        {"<-0030>0:30", "Fri, 31 Dec 1999 23:30:00 -0030"},
        {"<+0545>-5:45", "Sat, 1 Jan 2000 05:45:00 +0545"},
    };
    const char* saved = std::getenv("TZ");
    std::string old = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        tzset();
        char buf[64];
        DWORD size = sizeof buf;
        ASSERT_TRUE(CreateDateString(946684800, buf, &size));
        EXPECT_STREQ(buf, c.expected);
        DWORD small = 10;
        EXPECT_FALSE(CreateDateString(946684800, buf, &small));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(small, std::strlen(c.expected) + 1);
    }
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
