// lists_fixture.h - the agent's fixture with mailing lists on Rosterplug2:
// lists and their settings, held messages and a submission helper (tests only).
#ifndef MERVANE_OUTBEARER_LISTS_TESTS_FIXTURE_H
#define MERVANE_OUTBEARER_LISTS_TESTS_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include "basekit.h"
#include "services/outbearer/lists/lists.h"
#include "services/outbearer/tests/outbearer_fixture.h"

namespace listtest {

class ListsTest : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        openServer();
    }

    std::string lists() const { return spool() + "/lists"; }
    // Writes a file, making its folders first.
    static void put(const std::string& path, const std::string& text) {
        CreateDirectoryPath(path.substr(0, path.rfind('/')).c_str());
        mvtest::writeFile(path, text);
    }

    void createList(const char* name, const char* domain = nullptr) {
        ASSERT_TRUE(CreateMailingList(Server, name, 2, domain)) << name << ": " << GetLastError();
    }
    void createDomain(const char* name) {
        ASSERT_TRUE(CreateDomain(Server, name)) << GetLastError();
    }
    template <typename F> void withList(const char* name, F f, const char* domain = nullptr) {
        MailingListHandle* list = OpenMailingList(Server, name, domain);
        ASSERT_NE(nullptr, list) << name << ": " << GetLastError();
        f(list);
        ASSERT_TRUE(CloseMailingList(list)) << GetLastError();
    }
    void setDword(const char* list, const char* name, DWORD value) {
        withList(list, [&](MailingListHandle* l) {
            ASSERT_TRUE(SetMailingListProperty(l, REG_DWORD, name, &value, sizeof value));
        });
    }
    void setString(const char* list, const char* name, const std::string& value) {
        withList(list, [&](MailingListHandle* l) {
            ASSERT_TRUE(SetMailingListProperty(l, REG_SZ, name, value.c_str(),
                                               static_cast<DWORD>(value.size() + 1)));
        });
    }
    void addMembers(const char* list, const std::vector<std::string>& members) {
        withList(list, [&](MailingListHandle* l) {
            for (const std::string& m : members)
                ASSERT_TRUE(AddMailingListMember(l, m.c_str())) << m << ": " << GetLastError();
        });
    }
    std::vector<std::string> membersOf(const char* list) {
        std::vector<std::string> out;
        withList(list, [&](MailingListHandle* l) {
            if (!StartMailingListMemberEnumeration(l))
                return;
            char buffer[600];
            for (;;) {
                DWORD length = sizeof buffer;
                if (!FindNextMailingListMember(l, buffer, &length))
                    break;
                out.emplace_back(buffer);
            }
            CloseMailingListMemberEnumeration(l);
        });
        return out;
    }

    // A held message and its queued record with one recipient.
    struct Submission {
        outbearer::QueuedMessage Message;
        outbearer::QueuedRecipient Recipient;
    };
    void hold(const std::string& id, const std::string& text) {
        mvtest::writeFile(holding() + "/" + id + ".MSG", text);
    }
    static std::string message(const std::string& from, const std::string& extra = "",
                               const std::string& body = "Hello.\r\n") {
        return "From: " + from + "\r\n" + extra + "Subject: test\r\n\r\n" + body + ".\r\n";
    }
    // SubmitToList for local@domain of a message held under id.
    Submission submit(const std::string& id, const char* local, const char* returnPath,
                      const char* domain = kDomain) {
        Submission s;
        s.Message.Server = Server;
        std::strcpy(s.Message.Message.MessageId, id.c_str());
        std::strcpy(s.Message.Message.ReturnPath, returnPath);
        std::string address = std::string(local) + "@" + domain;
        std::strcpy(s.Recipient.Recipient.Recipient, address.c_str());
        outbearer::SubmitToList(&s.Message, &s.Recipient, local, domain);
        return s;
    }
    static std::string statusOf(const Submission& s) {
        const DeliveryStatus& d = s.Recipient.Status;
        return std::to_string(s.Recipient.State) + " " + std::to_string(d.Class) + "." +
               std::to_string(d.Subject) + "." + std::to_string(d.Detail) + " " + s.Recipient.Text;
    }
};

} // namespace listtest

#endif
