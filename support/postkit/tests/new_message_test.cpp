// New mail messages: header folding, the message and recipient files, body forms and refusals.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "spool_fixture.h"
#include "support/postkit/spool_internal.h"

namespace {

// The struct keeps only the pointer from c_str(), so the string passed in must outlive the info
// and any call made with it. BodyFile is set to -1 because a zeroed field would name descriptor 0
// rather than no file.
NewMailMessageInfo newInfo(const std::string& directory) {
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    info.Directory = directory.c_str();
    info.BodyFile = -1;
    return info;
}

// Gives a body file that lives only in memory, so nothing extra lands in the spool folder, whose
// contents these tests compare. The caller closes the descriptor.
int memoryFile(const std::string& text) {
    int fd = memfd_create("body", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Writing leaves the offset at the end of the text; a reader that starts from the current
    // offset would then get an empty body.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The part of a message file after the empty line that ends the headers.
std::string bodyOf(const std::string& message) {
    // The first empty line ends the headers, so later empty lines stay in the body. The 4 skips
    // both CRLF pairs. A message without an empty line gives the same result as one with an empty
    // body.
    size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? "" : message.substr(end + 4);
}

// The default width of 30 is narrow enough that two or three short addresses already force a fold.
std::string fold(std::string_view name, std::string_view type, std::string_view value,
                 size_t width = 30) {
    std::string out;
    postkit::foldHeader(out, name, type, value, width);
    return out;
}

} // namespace

TEST(FoldHeader, BreaksOnlyAtBlanksAndKeepsTheText) {
    struct Case {
        const char* value;
        const char* expected;
    } cases[] = {
        {"a@x.test, b@x.test", "To: a@x.test, b@x.test\r\n"},
        // A comma standing apart stays: dropping it would join two addresses.
        {"  a@x.test ,  , b@x.test,,  ", "To: a@x.test ,  , b@x.test,,\r\n"},
        {"one@x.test, two@x.test, three@x.test",
         "To: one@x.test, two@x.test,\r\n three@x.test\r\n"},
        {"one@x.test,   two@x.test,three@x.test",
         "To: one@x.test,\r\n   two@x.test,three@x.test\r\n"},
        {"x\r\nBcc: evil@y.test", "To: x Bcc: evil@y.test\r\n"},
        {"", "To:\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(fold("To:", "", c.value), c.expected);
    }
    // A type goes in front of the value with "; " between them; an empty type adds neither.
    EXPECT_EQ(fold("Original-Recipient:", "rfc822", "a@x.test", 80),
              "Original-Recipient: rfc822; a@x.test\r\n");
    EXPECT_EQ(fold("Subject:", "", "many    blanks\there", 80),
              "Subject: many    blanks\there\r\n");
    EXPECT_EQ(fold("Subject:", "", "Invoice 1,234.56 due", 80),
              "Subject: Invoice 1,234.56 due\r\n");
    // The address is 31 characters long and cannot fit in 20. It moves to its own line and stays
    // whole, since splitting it would change the address.
    EXPECT_EQ(fold("To:", "", "averyveryverylongaddress@x.test", 20),
              "To:\r\n averyveryverylongaddress@x.test\r\n");
    // Unfolding (taking out each CRLF) gives the value back.
    std::string value =
        "A long subject, with 1,234.56 and   runs of\tblanks, folded many times over";
    std::string folded = fold("Subject:", "", value, 20);
    std::string unfolded;
    // On a CRLF the inner increment and the loop's own skip both characters. At the last character
    // compare() sees just one, so it does not match and does not run past the end.
    for (size_t i = 0; i < folded.size(); ++i)
        if (folded.compare(i, 2, "\r\n") == 0)
            ++i;
        else
            unfolded += folded[i];
    // This holds only if folding moves the existing blanks to the next line and adds none; an
    // extra blank at a break would show up here.
    EXPECT_EQ(unfolded, "Subject: " + value);
}

TEST_F(SpoolTest, NewMessageWithBccReadsBackAsMail) {
    char* messagePath = nullptr;
    char* recipientPath = nullptr;
    NewMailMessageInfo info = newInfo(spool_);
    info.Flags = StuffedOutput;
    info.To = "a@x.test, b@x.test";
    info.Bcc = "c@x.test";
    info.From = "Postmaster <postmaster@x.test>";
    info.Subject = "Delivery report";
    info.ReturnPath = "";
    info.BodyText = "First line\r\n.hidden dot\r\n";
    // The call hands back the two paths through these pointers, and the test frees them with
    // LocalFree.
    info.MessageFilePath = &messagePath;
    info.RecipientFilePath = &recipientPath;
    ASSERT_TRUE(CreateNewMailMessage(&info)) << GetLastError();

    EXPECT_EQ(spoolFiles(), (std::set<std::string>{"B0000000001.MSG", "B0000000001.RCP"}));
    ASSERT_NE(messagePath, nullptr);
    ASSERT_NE(recipientPath, nullptr);
    EXPECT_EQ(std::string(messagePath), spool_ + "/B0000000001.MSG");
    EXPECT_EQ(std::string(recipientPath), spool_ + "/B0000000001.RCP");
    std::string text = mvtest::readFile(messagePath);
    // The count covers the headers as well as the body.
    EXPECT_EQ(info.BytesWritten, text.size());
    // The line that starts with a dot gains a second one. There is no closing "." line, because
    // the body came from BodyText alone; the body file cases in BodyForms do get one.
    EXPECT_EQ(bodyOf(text), "First line\r\n..hidden dot\r\n");
    // The Bcc address may appear in the recipient file, but the message file must not even carry
    // the header name.
    EXPECT_EQ(text.find("Bcc"), std::string::npos);

    std::string messageId;
    // The comparison is ordered: the Bcc address comes first, then the To addresses from last to
    // first.
    EXPECT_EQ(readRecipients(recipientPath, &messageId),
              (std::vector<std::string>{"c@x.test", "b@x.test", "a@x.test"}));
    // Twelve characters are the letter, ten digits and the "@". The id is thus the base name of
    // both files, and what follows the "@" is left open.
    EXPECT_EQ(messageId.substr(0, 12), "B0000000001@");

    // A mail parser reads the un-stuffed message.
    std::string unstuffed = text + ".\r\n";
    // The text written here is still stuffed, with the closing "." line added; the script does the
    // un-stuffing. The file is made after the folder check above, which would otherwise count it.
    mvtest::writeFile(spool_ + "/check.eml", unstuffed);
    // Cutting the last 3 bytes removes the closing "." line, then each line loses one leading dot,
    // so "..hidden dot" becomes ".hidden dot". The last print shows the second body line, the one
    // that was stuffed.
    const char* script = R"(
import sys, email, email.policy, email.utils
data = open(sys.argv[1], 'rb').read()
assert data.endswith(b'\r\n.\r\n')
lines = [l[1:] if l.startswith(b'.') else l for l in data[:-3].split(b'\r\n')]
msg = email.message_from_bytes(b'\r\n'.join(lines), policy=email.policy.default)
assert email.utils.parsedate_to_datetime(msg['Date']) is not None
print(msg['Message-Id'])
print(msg['To'])
print(msg['Bcc'])
print(msg.get_content().splitlines()[1])
)";
    std::string out, err;
    ASSERT_EQ(
        mvtest::runProgram({"/usr/bin/python3", "-c", script, spool_ + "/check.eml"}, &out, &err),
        0)
        << err;
    // The Message-Id header must match the id in the recipient file, apart from the angle
    // brackets. "None" is what Python prints for a header that is absent.
    EXPECT_EQ(out, "<" + messageId + ">\na@x.test, b@x.test\nNone\n.hidden dot\n");
    LocalFree(messagePath);
    LocalFree(recipientPath);
}

// The blank before the comma must still leave two addresses, and the comma inside the amount must
// gain no blank. RecipientFilePath stays null here, which the call accepts.
TEST_F(SpoolTest, CommasAndBlanksReachTheReaderAsWritten) {
    NewMailMessageInfo info = newInfo(spool_);
    info.To = "a@x.example , b@y.example";
    info.Subject = "Invoice 1,234.56 due";
    info.From = "Billing <billing@x.example>";
    info.ReturnPath = "";
    char* path = nullptr;
    info.MessageFilePath = &path;
    ASSERT_TRUE(CreateNewMailMessage(&info)) << GetLastError();
    const char* script = R"(
import sys, email, email.policy
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
print([a.addr_spec for a in msg['To'].addresses])
print(msg['Subject'])
)";
    std::string out, err;
    ASSERT_EQ(mvtest::runProgram({"/usr/bin/python3", "-c", script, path}, &out, &err), 0) << err;
    EXPECT_EQ(out, "['a@x.example', 'b@y.example']\nInvoice 1,234.56 due\n");
    LocalFree(path);
}

TEST_F(SpoolTest, AMessageNamingNobodyIsRefused) {
    // A group, a source route and a trailing dot: the parser finds no
    // recipient in them, and a recipient file naming nobody is never written.
    for (const char* to : {"Team: a@x.example, b@y.example;", "<@relay.example:joe@x.example>",
                           "joe@x.example.", ""}) {
        SCOPED_TRACE(to);
        NewMailMessageInfo info = newInfo(spool_);
        info.To = to;
        info.ReturnPath = "";
        // Clears the error, so that the code left by the previous round cannot pass for this
        // round's.
        SetLastError(0);
        EXPECT_FALSE(CreateNewMailMessage(&info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(SpoolTest, HeaderLinesAndTheirOptions) {
    NewMailMessageInfo info = newInfo(spool_);
    info.Flags = NoRecipientFile;
    info.LeadingHeaders = "Received: by x.test\r\n";
    info.TrailingHeaders = "MIME-Version: 1.0\r\n";
    info.To = "one@x.test, two@x.test, three@x.test";
    info.Cc = "cc@x.test";
    info.Subject = "Hello\r\nBcc: evil@y.test";
    info.Sender = "s@x.test";
    // This value leaves the header out altogether, unlike a null name, which gives the default one
    // as the plain message below shows.
    info.DateHeaderName = NEW_MAIL_OMIT_HEADER;
    info.MessageIdHeaderName = "Resent-Message-Id:";
    info.FoldWidth = 30;
    char* path = nullptr;
    info.MessageFilePath = &path;
    ASSERT_TRUE(CreateNewMailMessage(&info)) << GetLastError();
    EXPECT_EQ(spoolFiles(), std::set<std::string>{"B0000000001.MSG"});
    std::string text = mvtest::readFile(path);
    // The 2 keeps the CRLF of the last header, so the head ends in a complete line for the
    // comparisons below.
    std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
    // "Resent-Message-Id:" is 18 characters and the start of the id alone adds 14, which passes
    // 30, so the id goes on a line of its own.
    size_t idLine = head.find("Resent-Message-Id:\r\n <B0000000001@");
    ASSERT_NE(idLine, std::string::npos) << head;
    EXPECT_EQ(head.substr(0, idLine), "Received: by x.test\r\n"
                                      "To: one@x.test, two@x.test,\r\n"
                                      " three@x.test\r\n"
                                      "Cc: cc@x.test\r\n"
                                      "Subject: Hello Bcc:\r\n evil@y.test\r\n"
                                      "Sender: s@x.test\r\n");
    // "MIME-Version: 1.0" and its CRLF make 19 characters; the trailing headers must come after
    // everything the call writes itself.
    EXPECT_EQ(head.substr(head.size() - 19), "MIME-Version: 1.0\r\n");
    EXPECT_EQ(head.find("Date:"), std::string::npos);
    LocalFree(path);

    // The default names.
    NewMailMessageInfo plain = newInfo(spool_);
    // With this flag a message that names nobody is accepted, where the same info without it would
    // be refused.
    plain.Flags = NoRecipientFile;
    ASSERT_TRUE(CreateNewMailMessage(&plain));
    std::string second = mvtest::readFile(spool_ + "/B0000000002.MSG");
    // rfind with position 0 matches only at the very start, so no line is written for the header
    // fields left null.
    EXPECT_EQ(second.rfind("Message-Id: <B0000000002@", 0), 0u) << second;
    EXPECT_NE(second.find("\r\nDate: "), std::string::npos);
}

// BodyTextStuffed and BodyFileStuffed describe the input, StuffedOutput the result, and dots
// change only where the two differ. Un-stuffing also drops the closing "." line. Stuffed output
// from a body file ends with that line, but from text alone it gains none: "t" followed by the
// file ".f" gives "t", "..f" and ".".
TEST_F(SpoolTest, BodyForms) {
    struct Case {
        const char* name;
        DWORD flags;
        const char* text;
        const char* file; // nullptr: no body file
        const char* expected;
    } cases[] = {
        {"stuffed output", StuffedOutput, ".a\r\nb\r\n", nullptr, "..a\r\nb\r\n"},
        {"un-stuffed text", BodyTextStuffed, "..a\r\nb\r\n.\r\n", nullptr, ".a\r\nb\r\n"},
        {"stuffed text kept", BodyTextStuffed | StuffedOutput, "..a\r\n", nullptr, "..a\r\n"},
        {"plain text kept", 0, ".a\r\n", nullptr, ".a\r\n"},
        {"text then stuffed file", StuffedOutput, "t\r\n", ".f\r\n", "t\r\n..f\r\n.\r\n"},
        {"un-stuffed file", BodyFileStuffed, nullptr, "..f\r\ng\r\n.\r\n", ".f\r\ng\r\n"},
        {"stuffed file kept", BodyFileStuffed | StuffedOutput, nullptr, "..f\r\n.\r\n",
         "..f\r\n.\r\n"},
        {"plain file copied", 0, nullptr, ".f\r\n", ".f\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewMailMessageInfo info = newInfo(spool_);
        // The cases name no recipients, so without NoRecipientFile each would be refused before
        // its body was written.
        info.Flags = c.flags | NoRecipientFile;
        info.BodyText = c.text;
        if (c.file != nullptr)
            info.BodyFile = memoryFile(c.file);
        char* path = nullptr;
        info.MessageFilePath = &path;
        ASSERT_TRUE(CreateNewMailMessage(&info)) << GetLastError();
        EXPECT_EQ(bodyOf(mvtest::readFile(path)), c.expected);
        LocalFree(path);
        // The test made the descriptor, so it closes it; -1 means the case had no body file.
        if (info.BodyFile >= 0)
            close(info.BodyFile);
    }
}

// Unlike a subject, where a line break becomes a blank, an address, return path or header name
// that holds one is refused. In the recipient file the text after the break could read as a
// further Recipient line.
TEST_F(SpoolTest, RefusalsLeaveNoFile) {
    const std::string longAddress = std::string(530, 'a') + "@x.test";
    struct Case {
        const char* name;
        const char* to;
        const char* bcc;
        const char* returnPath;
        const char* dateName;
    } cases[] = {
        {"line break in a quoted recipient", "\"a\r\nRecipient: evil\"@x.test", nullptr, "",
         nullptr},
        {"line break between recipients", nullptr, "a@x.test\r\nRecipient: evil@y.test", "",
         nullptr},
        {"recipient too long", longAddress.c_str(), nullptr, "", nullptr},
        {"line break in the return path", "a@x.test", nullptr, "<a@x>\r\nRecipient: evil@y",
         nullptr},
        {"line break in a header name", "a@x.test", nullptr, "", "Date:\r\nBcc:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewMailMessageInfo info = newInfo(spool_);
        info.To = c.to;
        info.Bcc = c.bcc;
        info.ReturnPath = c.returnPath;
        info.DateHeaderName = c.dateName;
        EXPECT_FALSE(CreateNewMailMessage(&info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    NewMailMessageInfo wrong = newInfo(spool_);
    wrong.Size = 95;
    EXPECT_FALSE(CreateNewMailMessage(&wrong));
    EXPECT_FALSE(CreateNewMailMessage(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(spoolFiles().empty());
    // The folder check alone would miss a refusal that came too late: such a call could remove its
    // files and still have moved the counter.
    EXPECT_EQ(lastMsgId(), -1) << "refused before an id was taken";
}

// Files made outside the id counter (another program's, or left behind)
// hold ids it hands out again: such an id is passed over, and what holds it
// is left alone.
TEST_F(SpoolTest, IdsHeldByFilesMadeOutsideTheCounterArePassedOver) {
    setLastMsgId(6);
    // Any one of these names blocks its id, even a .RCO file, an extension the call below does not
    // write itself. With the counter at 6, ids 7, 8 and 9 are passed over and 10 is used.
    const std::set<std::string> planted{"B0000000007.RCP", "B0000000008.MSG", "B0000000009.RCO"};
    for (const std::string& name : planted)
        mvtest::writeFile(spool_ + "/" + name, "keep");
    NewMailMessageInfo info = newInfo(spool_);
    info.To = "a@x.test";
    info.BodyText = "body\r\n";
    ASSERT_TRUE(CreateNewMailMessage(&info)) << GetLastError();
    std::set<std::string> expected = planted;
    expected.insert({"B0000000010.MSG", "B0000000010.RCP"});
    EXPECT_EQ(spoolFiles(), expected);
    for (const std::string& name : planted)
        EXPECT_EQ(mvtest::readFile(spool_ + "/" + name), "keep") << name;
}

// A counter moved back below a whole run of names (a restored backup): the
// writer moves it past the folder's names instead of giving up after a few.
TEST_F(SpoolTest, ACounterBehindTheFolderIsMovedPastItsNames) {
    // Odd ids get a message file and even ids a recipient file, so every id from 1 to 200 is held
    // by just one of the two names.
    for (int i = 1; i <= 200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "B%010d.%s", i, i % 2 != 0 ? "MSG" : "RCP");
        mvtest::writeFile(spool_ + "/" + name, "keep");
    }
    for (DWORD flags : {0u, static_cast<DWORD>(SPOOL_RESERVED_IDS)}) {
        SCOPED_TRACE(flags);
        // Set back in each round, because the round before has moved the counter past the folder's
        // names.
        setLastMsgId(3);
        SpoolMessage* message = SpoolBeginMessage(spool_.c_str(), ".MSG", ".RCP", flags, 10000);
        ASSERT_NE(message, nullptr) << GetLastError();
        // Ids are padded with zeros to a fixed width, so comparing them as text gives the order of
        // their numbers.
        EXPECT_GT(std::string(SpoolMessageId(message)), "B0000000200");
        SpoolEndMessage(message, TRUE);
        EXPECT_GE(lastMsgId(), 200);
    }
}

// A name far ahead of the counter does not move it there: the writers'
// ids stay above what they handed out, never wrapped back over them.
TEST_F(SpoolTest, APlantedTopIdNeitherWrapsNorRepeatsIds) {
    // 4294967295 is the largest unsigned 32-bit number; a counter moved up to it would wrap to 0
    // on the next step.
    mvtest::writeFile(spool_ + "/B4294967295.MSG", "keep");
    setLastMsgId(4554);
    // Holds the very next id after 4554, so the writer has to look for a free one while the top
    // name is also in the folder.
    mvtest::writeFile(spool_ + "/B0000004555.MSG", "keep");
    for (DWORD flags : {0u, static_cast<DWORD>(SPOOL_RESERVED_IDS)}) {
        SCOPED_TRACE(flags);
        std::set<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            SpoolMessage* message = SpoolBeginMessage(spool_.c_str(), ".MSG", ".RCP", flags, 10000);
            ASSERT_NE(message, nullptr) << GetLastError();
            std::string id = SpoolMessageId(message);
            EXPECT_GT(id, "B0000004555");
            // The upper bound shows that the writer stepped past 4555 without jumping towards the
            // top name.
            EXPECT_LT(id, "B0000010000");
            ids.insert(id);
            SpoolEndMessage(message, TRUE);
        }
        // The set drops repeats, so three entries mean three different ids.
        EXPECT_EQ(ids.size(), 3u);
        EXPECT_GT(lastMsgId(), 4555);
        EXPECT_LT(lastMsgId(), 10000);
    }
    EXPECT_EQ(mvtest::readFile(spool_ + "/B4294967295.MSG"), "keep");
}

TEST_F(SpoolTest, FailuresRemoveOnlyTheFilesOfTheCall) {
    // Another writer's recipient file, and a body that cannot be read once
    // the message file exists.
    setLastMsgId(6);
    mvtest::writeFile(spool_ + "/B0000000007.RCP", "keep");
    // A directory can be opened for reading, but read() on it fails. The info is otherwise valid,
    // so the call gets as far as the body before it fails.
    int unreadable = open(spool_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(unreadable, 0);
    NewMailMessageInfo info = newInfo(spool_);
    info.To = "a@x.test";
    info.BodyText = "body\r\n";
    info.BodyFile = unreadable;
    EXPECT_FALSE(CreateNewMailMessage(&info));
    close(unreadable);
    // What the failed call made is gone, while the planted file with the id it had to pass over
    // remains.
    EXPECT_EQ(spoolFiles(), std::set<std::string>{"B0000000007.RCP"});
    EXPECT_EQ(mvtest::readFile(spool_ + "/B0000000007.RCP"), "keep");

    // Kept in a named variable because the info holds a pointer into it. A folder that does not
    // exist gives a different error from a bad parameter.
    std::string missing = spool_ + "/missing";
    NewMailMessageInfo nowhere = newInfo(missing);
    nowhere.To = "a@x.test";
    EXPECT_FALSE(CreateNewMailMessage(&nowhere));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The next message goes through, with its own extensions.
    info.BodyFile = -1;
    // An extension may come with or without its dot: "TMP" and ".MRI" both end up as proper
    // suffixes below.
    info.MessageExtension = "TMP";
    info.RecipientExtension = ".MRI";
    ASSERT_TRUE(CreateNewMailMessage(&info)) << GetLastError();
    // The id is 10 although no file holds 8 or 9: the counter is not moved back after a failure,
    // so ids already used up are not handed out again.
    EXPECT_EQ(spoolFiles(),
              (std::set<std::string>{"B0000000007.RCP", "B0000000010.MRI", "B0000000010.TMP"}));
}
