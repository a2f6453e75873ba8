// sasl_fixture.h - for the SASL plug-ins' tests: a private root with an
// installed server, the domain example.org holding alice, the plug-ins loaded
// by the framework's loader, exchanges driven through the interface, and a
// loopback SMTP AUTH harness that a real client (GNU SASL's gsasl) talks to.
#ifndef MERVANE_SASL_TEST_FIXTURE_H
#define MERVANE_SASL_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "platform/root.h"
#include "testkit/mailbox_manager.h"
#include "testkit/testkit.h"
#include "sasl_plugin.h"
#include "services/framework/sasl_loader.h"

extern char** environ;

namespace sasltest {

constexpr const char* kAlicePassword = "wonderland-42";

inline std::string mailboxKey(const std::string& name, const std::string& domain) {
    return domain.empty() ? mvtest::productKey("MailUsers\\" + name)
                          : mvtest::productKey("Domains\\" + domain + "\\MailUsers\\" + name);
}

inline std::string base64(const std::string& text) {
    std::string out(4 * (text.size() / 3) + 8, '\0');
    EXPECT_TRUE(EncodeBase64(text.data(), static_cast<DWORD>(text.size()), out.data(),
                             static_cast<DWORD>(out.size())));
    return out.c_str();
}

inline std::string unbase64(const std::string& text) {
    std::string out(text.size() + 4, '\0');
    DWORD length = static_cast<DWORD>(out.size());
    EXPECT_TRUE(DecodeBase64(text.c_str(), out.data(), &length));
    out.resize(length);
    return out;
}

// Runs a program with stdin from /dev/null, its output captured, bounded by
// `timeout` (coreutils) so that a stuck peer cannot hang the test.
inline int runQuiet(std::vector<std::string> argv, std::string* out) {
    argv.insert(argv.begin(), {"/usr/bin/timeout", "60"});
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        out->append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What one exchange ended with, as the service would see it.
struct Outcome {
    AuthResult Result = AuthResultServerProblem;
    std::string Identifier; // AuthGetIdentifier after a failure
    std::string Mailbox;    // AuthGetMailbox after success
    std::string Domain;
    bool GotHandle = false;
};

// Finishes a session the way a service does and closes it.
inline Outcome finish(const AuthPluginEntry* plugin, AuthSession* session, AuthResult result) {
    Outcome outcome;
    outcome.Result = result;
    if (result == AuthResultAuthenticated) {
        char mailbox[MV_MAILBOX_NAME_SIZE] = "";
        char domain[MV_DOMAIN_NAME_SIZE] = "";
        DWORD mailboxLength = sizeof mailbox;
        DWORD domainLength = sizeof domain;
        MailboxHandle* handle =
            plugin->AuthGetMailbox(session, mailbox, &mailboxLength, domain, &domainLength);
        outcome.GotHandle = handle != nullptr;
        outcome.Mailbox = mailbox;
        outcome.Domain = domain;
        if (handle != nullptr)
            CloseMailbox(handle);
    } else if (result > 0) {
        char identifier[512] = "";
        DWORD length = sizeof identifier;
        if (plugin->AuthGetIdentifier(session, identifier, &length))
            outcome.Identifier = identifier;
    }
    plugin->AuthClose(session);
    return outcome;
}

// A root with the server installed (delivery agent and SMTP receiver keys),
// the registry store, both SASL plug-ins loaded for "smtp", the domain
// example.org with alice (password kAlicePassword) and bob in the default
// domain main.test.
class SaslTest : public ::testing::Test {
  protected:
    virtual std::vector<std::string> plugins() const {
        return {"Cofferplug0", "cram", "Passwright"};
    }

    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        folder_ = std::make_unique<mvtest::PluginFolder>(plugins());
        mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters"}, "main.test");
        configure();
        server_ = manager_.open();
        ASSERT_NE(nullptr, server_) << GetLastError();
        ASSERT_TRUE(CreateDomain(server_, "example.org")) << GetLastError();
        addMailbox("alice", "example.org", kAlicePassword);
        addMailbox("bob", "", "builder-7");
        ASSERT_TRUE(LoadAuthPlugins(server_, "Intakegate", "smtp"));
    }

    void TearDown() override {
        UnloadAuthPlugins();
        manager_.close();
        MvRegCloseHives();
        folder_.reset();
        root_.reset();
    }

    // Hook for registry settings that must exist before the server opens.
    virtual void configure() {}

    void addMailbox(const char* name, const char* domain, const char* password) {
        ASSERT_TRUE(CreateMailbox(server_, name, 0, domain)) << name << ": " << GetLastError();
        MailboxHandle* mailbox = OpenMailbox(server_, name, domain);
        ASSERT_NE(nullptr, mailbox) << GetLastError();
        EXPECT_TRUE(SetMailboxPassword(mailbox, password)) << GetLastError();
        CloseMailbox(mailbox);
    }

    void setMailboxProperty(const char* name, const char* domain, const char* property,
                            const std::string& text) {
        MailboxHandle* mailbox = OpenMailbox(server_, name, domain);
        ASSERT_NE(nullptr, mailbox) << GetLastError();
        EXPECT_TRUE(SetMailboxProperty(mailbox, REG_SZ, property, text.c_str(),
                                       static_cast<DWORD>(text.size() + 1)))
            << GetLastError();
        CloseMailbox(mailbox);
    }

    AuthPluginEntry* plugin(const char* mechanism) {
        AuthPluginEntry* entry = FindAuthPlugin(mechanism);
        EXPECT_NE(nullptr, entry) << mechanism;
        return entry;
    }

    // One LOGIN exchange through the loaded plug-in (default domain as given).
    AuthResult loginExchange(const std::string& user, const std::string& password,
                             const char* defaultDomain = "") {
        AuthPluginEntry* login = plugin("LOGIN");
        AuthSession* session = nullptr;
        const char* prompt = nullptr;
        DWORD length = 0;
        if (login->AuthInit(server_, login->Context, defaultDomain, &session, &prompt, &length,
                            FALSE) != AuthResultAuthenticated)
            return AuthResultServerProblem;
        AuthResult result = AuthResultServerProblem;
        for (const std::string& text : {base64(user), base64(password)}) {
            std::string buffer = text + '\0';
            const char* challenge = nullptr;
            result = login->AuthResponse(session, buffer.data(), static_cast<DWORD>(text.size()),
                                         &challenge, &length);
        }
        return finish(login, session, result).Result;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    ServerHandle* server_ = nullptr;
    mvtest::MailboxManager manager_;
};

// A one-connection SMTP AUTH server on a loopback port, driving the loaded
// plug-ins the way the SMTP receiver does (initial response passed at once,
// "*" cancels), with the outcome kept for the test.
class SmtpAuthHarness {
  public:
    SmtpAuthHarness(ServerHandle* server, std::string defaultDomain, BOOL checkAccessKey)
        : server_(server), defaultDomain_(std::move(defaultDomain)),
          checkAccessKey_(checkAccessKey) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SmtpAuthHarness() {
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    // Waits for the connection to end; the outcome of its last AUTH.
    const Outcome& outcome() {
        if (thread_.joinable())
            thread_.join();
        return outcome_;
    }
    int authCommands() const { return authCommands_; }

  private:
    void serve() {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, 60000) != 1)
            return;
        fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0)
            return;
        send("220 harness ready");
        std::string line;
        while (readLine(line)) {
            std::string verb = line.substr(0, line.find(' '));
            for (char& c : verb)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            if (verb == "EHLO" || verb == "HELO") {
                send("250-harness");
                send("250 AUTH" + mechanisms());
            } else if (verb == "AUTH") {
                ++authCommands_;
                authenticate(line.size() > 5 ? line.substr(5) : "");
            } else if (verb == "QUIT") {
                send("221 bye");
                break;
            } else {
                send("502 not here");
            }
        }
        close(fd_);
    }

    static std::string mechanisms() {
        std::string list;
        AuthPluginEntry* cursor = nullptr;
        char name[AUTH_MECHANISM_MAX + 1];
        DWORD size = sizeof name;
        while (EnumAuthMechanisms(&cursor, name, &size)) {
            list += " ";
            list += name;
            size = sizeof name;
        }
        return list;
    }

    void authenticate(const std::string& arguments) {
        std::string mechanism = arguments.substr(0, arguments.find(' '));
        std::string initial = arguments.find(' ') == std::string::npos
                                  ? ""
                                  : arguments.substr(arguments.find(' ') + 1);
        AuthPluginEntry* plugin = FindAuthPlugin(mechanism.c_str());
        if (plugin == nullptr) {
            send("504 unknown mechanism");
            return;
        }
        AuthSession* session = nullptr;
        const char* challenge = nullptr;
        DWORD challengeLength = 0;
        AuthResult result =
            plugin->AuthInit(server_, plugin->Context, defaultDomain_.c_str(), &session, &challenge,
                             &challengeLength, checkAccessKey_);
        if (result != AuthResultAuthenticated) {
            send("454 temporary failure");
            return;
        }
        result = AuthResultContinue;
        std::string line = initial;
        bool haveLine = !initial.empty();
        for (;;) {
            if (haveLine) {
                if (line == "*") {
                    plugin->AuthClose(session);
                    send("501 cancelled");
                    return;
                }
                std::vector<char> text(line.begin(), line.end());
                text.push_back('\0');
                result = plugin->AuthResponse(session, text.data(), static_cast<DWORD>(line.size()),
                                              &challenge, &challengeLength);
                if (result >= 0)
                    break;
            }
            // "+ " base64 CRLF becomes "334 " base64.
            std::string next(challenge, challengeLength);
            next = next.substr(2, next.size() - 4);
            send("334 " + next);
            if (!readLine(line)) {
                plugin->AuthClose(session);
                return;
            }
            haveLine = true;
        }
        outcome_ = finish(plugin, session, result);
        send(result == AuthResultAuthenticated ? "235 authenticated" : "535 failed");
    }

    void send(const std::string& text) {
        std::string line = text + "\r\n";
        ssize_t ignored = write(fd_, line.data(), line.size());
        (void)ignored;
    }

    bool readLine(std::string& line) {
        line.clear();
        for (;;) {
            std::size_t end = pending_.find("\r\n");
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                return true;
            }
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 60000) != 1)
                return false;
            char buffer[1024];
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    ServerHandle* server_;
    std::string defaultDomain_;
    BOOL checkAccessKey_;
    int listener_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::string pending_;
    Outcome outcome_;
    int authCommands_ = 0;
    std::thread thread_;
};

// gsasl as an SMTP client of the harness; its exit status.
inline int runGsasl(int port, const std::string& mechanism, const std::string& user,
                    const std::string& password, std::string* transcript) {
    return runQuiet({"/usr/bin/gsasl", "--smtp", "--no-starttls",
                     "--connect=127.0.0.1:" + std::to_string(port), "--mechanism=" + mechanism,
                     "--authentication-id=" + user, "--password=" + password},
                    transcript);
}

// A failed exchange: the user as the client writes it, the password sent and
// the result the mechanism must answer.
struct FailureCase {
    const char* User;
    const char* Password;
    AuthResult Result;
};

// Each case ends in its own result, names the user exactly as the client
// wrote it and hands over no mailbox; exchange(user, password) runs one.
template <class Exchange>
void expectFailures(std::initializer_list<FailureCase> cases, Exchange exchange) {
    for (const FailureCase& c : cases) {
        Outcome outcome = exchange(c.User, c.Password);
        EXPECT_EQ(c.Result, outcome.Result) << c.User;
        EXPECT_EQ(c.User, outcome.Identifier);
        EXPECT_FALSE(outcome.GotHandle);
    }
}

// gsasl logs in over SMTP AUTH as alice with the mechanism, once with her
// password and once with a wrong one: one AUTH command each, the client and
// the plug-in agreeing on the outcome.
inline void expectGsaslLogins(ServerHandle* server, const std::string& mechanism) {
    struct Case {
        const char* Password;
        AuthResult Result;
        bool ClientSucceeds;
    } cases[] = {
        {kAlicePassword, AuthResultAuthenticated, true},
        {"not-her-password", AuthResultWrongPassword, false},
    };
    for (const Case& c : cases) {
        SmtpAuthHarness harness(server, "", TRUE);
        std::string transcript;
        int rc = runGsasl(harness.port(), mechanism, "alice@example.org", c.Password, &transcript);
        const Outcome& outcome = harness.outcome();
        EXPECT_EQ(c.ClientSucceeds, rc == 0) << transcript;
        EXPECT_EQ(1, harness.authCommands()) << transcript;
        EXPECT_EQ(c.Result, outcome.Result) << transcript;
        EXPECT_EQ(c.ClientSucceeds, outcome.GotHandle);
    }
}

} // namespace sasltest

#endif
