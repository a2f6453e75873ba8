// Hostile clients on raw sockets: each row's bytes go in one write, its
// replies are read in order, and what the spool holds afterwards is checked.
#include "intakegate_fixture.h"

#include "postkit_spool.h"

#include <algorithm>
#include <fcntl.h>
#include <set>

namespace igtest {
namespace {

// The recipients of every published message, and the pairs removed.
std::vector<std::set<std::string>> takeStoredRecipients(const std::string& folder,
                                                        std::vector<std::string> names) {
    // Folder listings come in no fixed order, so sorting by name makes the order of the result
    // repeatable.
    std::sort(names.begin(), names.end());
    std::vector<std::set<std::string>> out;
    for (const std::string& name : names) {
        std::string base = folder + "/" + name.substr(0, name.size() - 4);
        int fd = open((base + ".RCP").c_str(), O_RDONLY | O_CLOEXEC);
        // A message whose .RCP is missing is not published: it adds nothing to the result and
        // stays in the folder.
        if (fd < 0)
            continue;
        MessageInfo message{};
        message.Size = MESSAGE_INFO_SIZE;
        std::set<std::string> recipients;
        // If the first record cannot be read, the empty set is still added below, so a damaged
        // file fails the row's comparison instead of passing unnoticed.
        if (RcpReadMessageInfo(fd, &message)) {
            for (;;) {
                RecipientInfo recipient{};
                recipient.Size = RECIPIENT_INFO_SIZE;
                if (!RcpReadRecipientInfo(fd, &recipient) || recipient.Recipient[0] == '\0')
                    break;
                recipients.insert(recipient.Recipient);
                RcpFreeRecipientInfo(&recipient);
            }
        }
        RcpFreeMessageInfo(&message);
        close(fd);
        // All rows share one server and one spool, so a message left here would be counted against
        // the next row.
        unlink((base + ".RCP").c_str());
        unlink((base + ".MSG").c_str());
        out.push_back(recipients);
    }
    return out;
}

std::string repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Takes two replies, the 354 and the 250 after the final dot; the body is sent without waiting for
// the 354.
const std::string kMessage = "DATA\r\nSubject: t\r\n\r\nbody\r\n.\r\n";

TEST_F(IntakegateTest, HostileLinesAddressesAndRecipientCounts) {
    startServer();
    // The row built from these sends 1,002 RCPT lines for 1,001 addresses and expects 1,006
    // replies: one for MAIL, 1,001 accepted recipients, the 452, two for the message and one for
    // NOOP.
    std::string manyRecipients;
    std::vector<std::string> manyReplies = {"250 "};
    std::set<std::string> thousand;
    for (int i = 0; i < 1000; ++i) {
        std::string address = "r" + std::to_string(i) + "@remote.test";
        manyRecipients += "RCPT TO:<" + address + ">\r\n";
        manyReplies.push_back("250 ");
        thousand.insert(address);
        if (i == 0) {
            // Given twice: answered alike, stored once.
            manyRecipients += "RCPT TO:<" + address + ">\r\n";
            manyReplies.push_back("250 ");
        }
    }
    // The repeat of r0 must not use up a place: r999 is the 1,000th different address and still
    // gets its 250, and only r1000 is refused.
    manyRecipients += "RCPT TO:<r1000@remote.test>\r\n";
    manyReplies.insert(manyReplies.end(),
                       {"452 4.5.3 Too many recipients\r\n", "354 ", "250 ", "250 2.0.0 OK\r\n"});
    // DNS allows 63 bytes in a label, so this one is too long by a single byte.
    std::string label64 = std::string(64, 'l');
    struct Row {
        const char* what;
        // In the first two rows the padding puts the inner RCPT at offset 1,023 (11 + 1,012 after
        // "MAIL FROM:<", 9 + 1,014 after "RCPT TO:<"). A receiver that cut the line there and read
        // the rest as a new command would accept bob.
        std::string bytes;                         // after EHLO
        // Compared as prefixes: "250 " accepts any text after the code, while an entry ending in
        // CR LF fixes the whole line.
        std::vector<std::string> replies;          // each a reply's first bytes, in order
        std::vector<std::set<std::string>> stored; // recipients of each message stored
        bool closed = false;                       // the receiver ends the session
    } rows[] = {
        {"the tail of an over-long MAIL line is no RCPT",
         "MAIL FROM:<" + std::string(1012, 'x') + "RCPT TO:<bob@remote.test>>\r\n" +
             "RCPT TO:<alice@remote.test>\r\n" + "DATA\r\n",
         {"500 5.5.2 Line too long\r\n", "503 5.5.1 MAIL command expected\r\n",
          "503 5.5.1 No valid recipients specified\r\n"},
         {}},
        {"the tail of an over-long RCPT line is no RCPT",
         "MAIL FROM:<a@b.test>\r\nRCPT TO:<" + std::string(1014, 'x') +
             "RCPT TO:<bob@remote.test>>\r\nRCPT TO:<alice@remote.test>\r\n" + kMessage +
             "NOOP\r\n",
         {"250 ", "500 5.5.2 Line too long\r\n", "250 2.0.0 alice@remote.test OK\r\n", "354 ",
          "250 ", "250 2.0.0 OK\r\n"},
         {{"alice@remote.test"}}},
        {"a 2 MB line gets one reply",
         std::string(2 << 20, 'x') + "\r\nNOOP\r\n",
         {"500 5.5.2 Line too long\r\n", "250 2.0.0 OK\r\n"},
         {}},
        {"the 20th error closes",
         std::string(2 << 20, 'x') + "\r\n" + repeat("FOO\r\n", 19) + "NOOP\r\n",
         [] {
             // The over-long line is the first error and the 19 FOO lines bring the count to 20.
             // The 20th still gets its own 500 before the 421, and the NOOP behind it gets no
             // reply.
             std::vector<std::string> r = {"500 5.5.2 Line too long\r\n"};
             r.insert(r.end(), 19, "500 5.5.1 Unknown or unimplemented command\r\n");
             r.push_back("421 4.7.0 example.test Too many errors, closing\r\n");
             return r;
         }(),
         {},
         true},
        {"addresses are refused, never cut or completed",
         "MAIL FROM:<" + std::string(600, 'a') + "@remote.example>\r\n" +
             "MAIL FROM:<a\r@b.example>\r\n" + std::string("MAIL FROM:<a\0@b.example>\r\n", 26) +
             "MAIL FROM:<a@" + label64 + ".example>\r\n" + "MAIL FROM:<a@" +
             repeat("abcdefghij.", 25) + "example>\r\n" + "VRFY " + std::string(300, 'v') +
             "\r\nVRFY a\rb@example.test\r\n" + "MAIL FROM:<" + std::string(200, 's') +
             "@remote.test>\r\n" + "RCPT TO:<" + std::string(300, 'r') + "@remote.test>\r\n" +
             "RCPT TO:<a\r@remote.test>\r\n" + "RCPT TO:<a@" + label64 + ".test>\r\n" +
             "RCPT TO:<alice@remote.test>\r\n" + kMessage,
         {"501 5.1.3 Address too long\r\n", "501 5.1.3 Control character in address\r\n",
          "501 5.1.3 Control character in address\r\n", "501 5.1.3 Domain label too long\r\n",
          "501 5.1.3 Address too long\r\n", "501 5.1.3 Address too long\r\n",
          "501 5.1.3 Control character in address\r\n", "250 2.0.0 " + std::string(200, 's'),
          "501 5.1.3 Address too long\r\n", "501 5.1.3 Control character in address\r\n",
          "501 5.1.3 Domain label too long\r\n", "250 2.0.0 alice@remote.test OK\r\n", "354 ",
          "250 "},
         {{"alice@remote.test"}}},
        {"1,001 recipients, one of them twice",
         "MAIL FROM:<a@b.test>\r\n" + manyRecipients + kMessage + "NOOP\r\n",
         manyReplies,
         {thousand}},
        {"the CR LF after the end of data is no command",
         "MAIL FROM:<a@b.test>\r\nRCPT TO:<alice@remote.test>\r\nDATA\r\n"
         "Subject: t\r\n\r\nbody\r\n.\r\n\r\nNOOP\r\n",
         {"250 ", "250 ", "354 ", "250 ", "250 2.0.0 OK\r\n"},
         {{"alice@remote.test"}}},
    };
    for (const Row& row : rows) {
        SmtpLine client(port_);
        ASSERT_TRUE(client.ok()) << row.what;
        client.line();
        // The expected texts depend on this: session_test's client, which sends no EHLO, gets "250
        // OK" where these rows expect "250 2.0.0 OK".
        client.command("EHLO client.test");
        ASSERT_TRUE(client.send(row.bytes)) << row.what;
        for (size_t i = 0; i < row.replies.size(); ++i) {
            std::string reply = client.reply();
            EXPECT_EQ(reply.substr(0, row.replies[i].size()), row.replies[i])
                << row.what << ", reply " << i;
        }
        // The 221 also proves that the row drew no surplus reply: one more, say for the stray CR
        // LF after the end of data, would be read here in its place.
        if (row.closed)
            EXPECT_TRUE(client.closedByPeer()) << row.what;
        else
            EXPECT_EQ(client.command("QUIT").substr(0, 3), "221") << row.what;
        EXPECT_EQ(takeStoredRecipients(incoming(), queueFiles(".MSG")), row.stored) << row.what;
    }
}

} // namespace
} // namespace igtest
