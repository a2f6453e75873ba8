// quota_fixture.h - a private root with the registry store, the mailbox alice in the default
// domain, and helpers to set and read quota properties and list a mailbox's messages.
#ifndef MERVANE_POSTKIT_QUOTA_FIXTURE_H
#define MERVANE_POSTKIT_QUOTA_FIXTURE_H

#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "platform/registry.h"
#include "testkit/mailbox_manager.h"
#include "testkit/testkit.h"
#include "postkit_quota.h"
#include "support/postkit/quota_internal.h"

// Gives a test its own server to work on: SetUp builds a temporary root, a plug-in folder and a
// seeded server, opens it and creates alice. The setters and getters open a mailbox or domain by
// name, touch one property and close the handle again, so a test holds only server_. TearDown
// undoes this in reverse, and the root goes last because the server and registry files live under
// it. The clock and scanner directory belong to the process, not the fixture, so both ends reset
// them.
class QuotaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        plugins_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{"Cofferplug0"});
        mvtest::seedServer({"Outbearer"}, "main.test");
        server_ = manager_.open();
        // A failed ASSERT leaves SetUp at once; gtest then skips the test body but still runs
        // TearDown.
        ASSERT_NE(nullptr, server_) << GetLastError();
        ASSERT_TRUE(CreateMailbox(server_, "alice", 0, "")) << GetLastError();
        postkit::quota::setClockForTests(0);
        // A scanner run earlier in this process keeps its directory for the
        // postmaster copies; each test starts as a process without one.
        postkit::quota::setScannerDirectory(nullptr);
    }
    void TearDown() override {
        postkit::quota::setClockForTests(0);
        postkit::quota::setScannerDirectory(nullptr);
        manager_.close();
        // The registry hives are closed before root_ is reset, so no registry file is still open
        // when the root is removed.
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }

    void setMailbox(const char* name, DWORD value, const char* mailbox = "alice",
                    const char* domain = "") {
        MailboxHandle* handle = OpenMailbox(server_, mailbox, domain);
        // ASSERT ends only this helper and the calling test runs on. The set below uses EXPECT so
        // that a failure there still reaches CloseMailbox.
        ASSERT_NE(handle, nullptr) << GetLastError();
        EXPECT_TRUE(SetMailboxProperty(handle, REG_DWORD, name, &value, sizeof value));
        CloseMailbox(handle);
    }
    DWORD mailbox(const char* name, const char* mailbox = "alice", const char* domain = "") {
        MailboxHandle* handle = OpenMailbox(server_, mailbox, domain);
        // ASSERT cannot be used in a function that returns a value, so a failed open is recorded
        // here and the caller gets 0.
        EXPECT_NE(handle, nullptr) << GetLastError();
        DWORD value = 0;
        DWORD size = sizeof value;
        if (handle != nullptr) {
            EXPECT_TRUE(GetMailboxProperty(handle, name, &value, &size, nullptr));
            CloseMailbox(handle);
        }
        return value;
    }
    void setServer(const char* name, DWORD value) {
        ASSERT_TRUE(SetMailServerProperty(server_, nullptr, REG_DWORD, name, &value, sizeof value));
    }
    void setServerText(const char* name, const std::string& text) {
        // The size includes the terminating NUL: "Custom" is passed as 7 bytes.
        ASSERT_TRUE(SetMailServerProperty(server_, nullptr, REG_SZ, name, text.c_str(),
                                          static_cast<DWORD>(text.size() + 1)));
    }
    void setDomainDefault(const char* name, DWORD value, const char* domain = "") {
        DomainHandle* handle = OpenDomain(server_, domain);
        ASSERT_NE(handle, nullptr) << GetLastError();
        EXPECT_TRUE(SetDomainProperty(handle, REG_DWORD, name, &value, sizeof value));
        CloseDomain(handle);
    }

    std::string mailboxDir(const char* name = "alice") const {
        return root_->path() + "/MAILBOXES/" + name;
    }
    // The paths of the files in a folder whose names end in ext (any case).
    static std::vector<std::string> filesIn(const std::string& dir, const std::string& ext) {
        // readdir gives no fixed order; the set sorts the paths, so names[0] is the same file on
        // each run.
        std::set<std::string> names;
        // A folder that does not exist gives an empty list, not a failure.
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                // The strict comparison leaves out a file named just ".MSG" and keeps the offset
                // inside the name: "B1.msg" has 6 characters, so its last 4 are compared from
                // offset 2.
                if (name.size() > ext.size() &&
                    strcasecmp(name.c_str() + name.size() - ext.size(), ext.c_str()) == 0)
                    names.insert(dir + "/" + name);
            }
            closedir(d);
        }
        return {names.begin(), names.end()};
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    mvtest::MailboxManager manager_;
    ServerHandle* server_ = nullptr;
};

// What python3's email package reads from a message file: "subject|to|from|body".
inline std::string parsedByPython(const std::string& path) {
    // The path arrives as sys.argv[1] and needs no quoting. A missing header becomes an empty
    // field, so the others keep their places.
    static const char* script =
        "import email, email.policy, sys\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
        "sys.stdout.write('|'.join([m['subject'] or '', m['to'] or '', m['from'] or '',"
        " m.get_content()]))\n";
    std::string out, err;
    int rc = mvtest::runProgram({"/usr/bin/python3", "-c", script, path}, &out, &err);
    EXPECT_EQ(rc, 0) << err;
    return out;
}

#endif
