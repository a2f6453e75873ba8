/*
 * radius_peers.h - the RADIUS peers of Radwarden's tests: a private
 * FreeRADIUS server on free loopback ports, a scripted UDP peer for hostile
 * answers, and the library loaded by dlopen once per test process.
 */
#ifndef RADWARDEN_TEST_PEERS_H
#define RADWARDEN_TEST_PEERS_H

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "radwarden.h"

namespace radtest {

// The exports, from the built libRadwarden.so; loaded once per process under
// a private root.
struct Api {
    WORD (*Startup)();
    WORD(*OpenRequest)
    (const char*, const char*, DWORD, const char*, DWORD, const char*, RadiusRequest*);
    WORD (*SendRequest)(RadiusRequest, DWORD, WORD, DWORD, DWORD*);
    WORD (*AddOption)(RadiusRequest, const char*);
    WORD (*GetOptionValue)(RadiusRequest, const char*, char*, WORD);
    WORD (*CloseRequest)(RadiusRequest);
    WORD (*SetAcctOptions)(RadiusRequest, DWORD, DWORD, const char*, const char*, LONG);
    WORD (*GetVersion)(char*, short, DWORD*);
    std::string root;
};
const Api& Library();
void* OpenLibrary(); // dlopen of the built library

DWORD Loopback(); // 127.0.0.1 in network order
int FreeUdpPort();

constexpr const char* kSecret = "abcdefghijklmnopqrstuvwx"; // 24 characters

// FreeRADIUS with users bob/hello, carol/opt (reply with product options),
// p15/p16/p17/p128 (passwords of that many characters), u0..u7/pw0..pw7; or
// with the given users file. Shared with the RADIUS mailbox store's tests.
class FreeRadius {
  public:
    explicit FreeRadius(const std::string& users = "");
    ~FreeRadius();
    void stop(); // ends the server (by its pid) and waits for it
    int authPort() const { return auth_; }
    int acctPort() const { return acct_; }
    std::string log() const;    // the server's debug log
    std::string detail() const; // the accounting detail file

  private:
    std::string dir_;
    int auth_ = 0;
    int acct_ = 0;
    pid_t pid_ = -1;
};

// A UDP peer on a free loopback port: for each datagram received it calls
// the script with the datagram and sends back what it returns (nothing when
// empty). Stops after the object goes.
class ScriptedPeer {
  public:
    using Script = std::function<std::string(const std::string& request, int index)>;
    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();
    int port() const { return port_; }
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;

  private:
    void run();
    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::vector<std::chrono::steady_clock::time_point> arrivals_;
    mutable std::mutex lock_;
    std::thread thread_;
};

// An answer to a request: code, the request's identifier (or the given
// one), attributes, a Response Authenticator signed with secret, and
// optionally another Length field and trailing bytes.
struct Answer {
    int code = 2;
    int identifier = -1;
    std::string attributes;
    std::string secret = kSecret;
    int lengthField = -1;
    std::string trailing;
    bool messageAuthenticator = false; // adds a correct one
    bool badMessageAuthenticator = false;
};
std::string MakeAnswer(const std::string& request, const Answer& answer);
std::string Attribute(int type, const std::string& value);
std::string QorOption(int subType, const std::string& text);

} // namespace radtest

#endif
