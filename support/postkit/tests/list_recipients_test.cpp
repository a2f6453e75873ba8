// A new message addressed to every member of a mailing list.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testkit/rosterhub_fixture.h"
#include "postkit_spool.h"
#include "spool_fixture.h"

namespace {

// Sends a new message to a mailing list and reads back the recipient file. Each test writes the
// member list straight into the registry, opens the list and passes its handle to
// CreateNewMailMessage along with ordinary addresses. The file's path comes back through
// RecipientFilePath and is released with LocalFree.
class ListRecipients : public RosterhubTest {
  protected:
    Plugins plugins() const override { return {{"Rostertest", "Rosterplug2"}}; }
};

} // namespace

TEST_F(ListRecipients, MembersFollowTheAddressesInListOrder) {
    createList("team");
    // A member that no recipient file can hold is left out; the others get the mail.
    std::string tooLong(600, 'x');
    mvtest::setString(listKey("team") + "\\Members", "List",
                      "m1@x.test," + tooLong + "@x.test,bad\r\nRecipient: evil@y.test,m2@x.test");
    ListPtr list(OpenMailingList(server_, "team", nullptr));
    ASSERT_NE(list, nullptr) << GetLastError();
    const std::string folder = spool();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    info.Directory = folder.c_str();
    info.To = "a@x.test";
    info.Bcc = "b@x.test";
    info.MailingList = list.get();
    // -1 means no body file; the zero from the initialiser would be a valid descriptor.
    info.BodyFile = -1;
    char* path = nullptr;
    info.RecipientFilePath = &path;
    ASSERT_TRUE(CreateNewMailMessage(&info)) << GetLastError();
    // Bcc comes before To, and the members follow in the order of the list.
    EXPECT_EQ(readRecipients(path),
              (std::vector<std::string>{"b@x.test", "a@x.test", "m1@x.test", "m2@x.test"}));
    LocalFree(path);
}

TEST_F(ListRecipients, EachAddressOnceHoweverOftenTheListOrTheCallerNamesIt) {
    createList("team");
    // A hand-edited member file may name an address twice, in any case.
    mvtest::setString(listKey("team") + "\\Members", "List",
                      "m1@x.test,M1@X.test,a@x.test,m2@x.test,m2@x.test,m3@x.test");
    ListPtr list(OpenMailingList(server_, "team", nullptr));
    ASSERT_NE(list, nullptr) << GetLastError();
    const std::string folder = spool();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    info.Directory = folder.c_str();
    info.To = "a@x.test, A@X.TEST";
    info.MailingList = list.get();
    info.BodyFile = -1;
    char* path = nullptr;
    info.RecipientFilePath = &path;
    ASSERT_TRUE(CreateNewMailMessage(&info)) << GetLastError();
    EXPECT_EQ(readRecipients(path),
              (std::vector<std::string>{"A@X.TEST", "m1@x.test", "m2@x.test", "m3@x.test"}));
    LocalFree(path);
}
