/*
 * mailbox_service_kit.h - what the tests of the services that open mailboxes
 * for their clients (POP3, IMAP4) share: mailboxes made through Cofferhub,
 * mailboxes that refuse a right password, the service's counter block, and
 * login scripts run side by side on raw connections (tests only).
 */
#ifndef MERVANE_TESTKIT_MAILBOX_SERVICE_KIT_H
#define MERVANE_TESTKIT_MAILBOX_SERVICE_KIT_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "testkit/service_process.h"
#include "testkit/testkit.h"
#include "services/framework/perf_counters.h"

namespace mvtest {

// A mailbox of the default domain (or of domain) with a password.
inline void createMailbox(ServerHandle* server, const std::string& name,
                          const std::string& password, const char* domain = nullptr) {
    ASSERT_TRUE(CreateMailbox(server, name.c_str(), 0, domain)) << name << GetLastError();
    MailboxHandle* mailbox = OpenMailbox(server, name.c_str(), domain);
    ASSERT_NE(nullptr, mailbox);
    ASSERT_TRUE(SetMailboxPassword(mailbox, password.c_str())) << GetLastError();
    CloseMailbox(mailbox);
}

// The mailbox's folder (its MailboxDirectory).
inline std::string mailboxDirectory(ServerHandle* server, const std::string& name,
                                    const char* domain = nullptr) {
    MailboxHandle* mailbox = OpenMailbox(server, name.c_str(), domain);
    EXPECT_NE(nullptr, mailbox) << name;
    char directory[512] = "";
    DWORD size = sizeof directory;
    if (mailbox != nullptr) {
        GetMailboxProperty(mailbox, "MailboxDirectory", directory, &size, nullptr);
        CloseMailbox(mailbox);
    }
    return directory;
}

// A value of a default-domain mailbox's key.
inline void setMailboxText(const std::string& name, const char* property,
                           const std::string& value) {
    setString(productKey("MailUsers\\" + name), property, value);
}

// Mailboxes that the right password ("pw") does not open: keyless, whose
// access keys are accessKeys; loop1 and loop2, each the other's RealMailbox;
// carol of the domain susp.test, whose clients are suspended.
inline void createRefusingMailboxes(ServerHandle* server, const std::string& accessKeys) {
    createMailbox(server, "keyless", "pw");
    setMailboxText("keyless", "MbxAccessKeys", accessKeys);
    createMailbox(server, "loop1", "pw");
    createMailbox(server, "loop2", "pw");
    setMailboxText("loop1", "RealMailbox", "loop2");
    setMailboxText("loop2", "RealMailbox", "loop1");
    ASSERT_TRUE(CreateDomain(server, "susp.test")) << GetLastError();
    createMailbox(server, "carol", "pw", "susp.test");
    setDword(productKey("Domains\\susp.test"), "NoClientAccess", 1);
}

// The first seven words of a service's counter block ("Fetchgate").
inline std::vector<uint32_t> counterBlock(const std::string& service) {
    std::string bytes =
        readFile("/dev/shm" + SharedAreaObjectName((service + "_COUNTER_BLOCK").c_str()));
    std::vector<uint32_t> words(7);
    if (bytes.size() >= 28)
        std::memcpy(words.data(), bytes.data(), 28);
    return words;
}

struct TimedReply {
    std::string Reply; // the last line's reply, then the follow-up's
    uint64_t Ms = 0;   // how long the last line's reply took
};

// Runs every case's Lines (a vector of strings) at the same time, each on its
// own connection: after the greeting every line but the last, then the last
// one timed, then followUp, which shows the state the session is left in.
// Every line is answered by one reply line.
template <class Cases>
std::vector<TimedReply> runLinesAtOnce(int port, const Cases& cases, const std::string& followUp) {
    auto command = [](LineClient& client, const std::string& text) {
        client.send(text + "\r\n");
        return client.line();
    };
    std::vector<std::future<TimedReply>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [&, port] {
            LineClient client(port);
            client.line();
            for (size_t i = 0; i + 1 < c.Lines.size(); ++i)
                command(client, c.Lines[i]);
            auto start = std::chrono::steady_clock::now();
            TimedReply out;
            out.Reply = command(client, c.Lines.back());
            out.Ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
            out.Reply += command(client, followUp);
            return out;
        }));
    std::vector<TimedReply> out;
    for (auto& run : runs)
        out.push_back(run.get());
    return out;
}

} // namespace mvtest

#endif
