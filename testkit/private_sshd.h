/*
 * private_sshd.h - a private OpenSSH server on a loopback port standing for
 * another machine (tests only).
 *
 * It has its own host key and accepts one key the fixture makes; every login
 * runs the asked command with MERVANE_ROOT set to the "remote" root and the
 * built programs first on PATH, so `mvreg --serve` serves that root. The
 * client side is an ssh config naming the machine `host()` and set as
 * MERVANE_SSH ("ssh -F <config>") while the object lives. Without
 * /usr/sbin/sshd the fixture is not ready (available() false).
 */
#ifndef MERVANE_TESTKIT_PRIVATE_SSHD_H
#define MERVANE_TESTKIT_PRIVATE_SSHD_H

#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/child_process.h"
#include "testkit/testkit.h"

namespace mvtest {

class PrivateSshd {
  public:
    // remoteRoot: the folder the logins serve.
    explicit PrivateSshd(const std::string& remoteRoot, const std::string& host = "remote1")
        : dir_(makeTempDir()), host_(host) {
        if (access(kSshd, X_OK) != 0)
            return;
        const char* old = std::getenv("MERVANE_SSH");
        hadSsh_ = old != nullptr;
        oldSsh_ = old != nullptr ? old : "";
        for (const char* key : {"host_key", "client_key"})
            EXPECT_EQ(runProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                  dir_ + "/" + key}),
                      0);
        writeFile(dir_ + "/authorized_keys", readFile(dir_ + "/client_key.pub"));
        // Services started on the "other machine" listen on loopback too.
        writeFile(dir_ + "/serve.sh", "#!/bin/sh\nexport MERVANE_ROOT='" + remoteRoot +
                                          "'\nexport MERVANE_LISTEN_ADDRESS=127.0.0.1"
                                          "\nexport PATH='" +
                                          binDir() +
                                          "':/usr/bin:/bin\nexec /bin/sh -c "
                                          "\"$SSH_ORIGINAL_COMMAND\"\n");
        chmod((dir_ + "/serve.sh").c_str(), 0755);
        port_ = freePort();
        const passwd* me = getpwuid(getuid());
        std::string user = me != nullptr ? me->pw_name : "root";
        writeFile(dir_ + "/sshd_config",
                  "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
                      "/host_key\nAuthorizedKeysFile " + dir_ +
                      "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                      "PermitRootLogin prohibit-password\nAllowUsers " +
                      user + "\nForceCommand " + dir_ + "/serve.sh\n");
        writeFile(dir_ + "/ssh_config",
                  "Host " + host_ + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                      "\n  User " + user + "\n  IdentityFile " + dir_ +
                      "/client_key\n  IdentitiesOnly yes\n  UserKnownHostsFile " + dir_ +
                      "/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                      "  StrictHostKeyChecking yes\n  LogLevel ERROR\n");
        writeFile(dir_ + "/known_hosts",
                  "[127.0.0.1]:" + std::to_string(port_) + " " + readFile(dir_ + "/host_key.pub"));
        if (getuid() == 0)
            mkdir("/run/sshd", 0755); // sshd's privilege separation folder when run as root
        setenv("MERVANE_SSH", ("ssh -F " + dir_ + "/ssh_config").c_str(), 1);
        start();
    }
    ~PrivateSshd() {
        stop();
        if (hadSsh_)
            setenv("MERVANE_SSH", oldSsh_.c_str(), 1);
        else
            unsetenv("MERVANE_SSH");
        removeTree(dir_);
    }
    PrivateSshd(const PrivateSshd&) = delete;
    PrivateSshd& operator=(const PrivateSshd&) = delete;

    bool available() const { return ready_; }
    const std::string& host() const { return host_; }
    // Ends the listener (logins already made go on until their client closes).
    void stop() {
        server_.reset();
        ready_ = false;
    }

  private:
    static constexpr const char* kSshd = "/usr/sbin/sshd";

    void start() {
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/bin/sh", "-c",
            std::string("exec ") + kSshd + " -D -e -f " + dir_ + "/sshd_config 2>&1"});
        for (int i = 0; i < 50; ++i) {
            std::string line = server_->readLine();
            if (line.find("Server listening") != std::string::npos) {
                ready_ = true;
                return;
            }
            if (line.empty())
                break;
        }
        ADD_FAILURE() << "the private sshd did not start";
    }

    std::string dir_;
    std::string host_;
    int port_ = 0;
    bool ready_ = false;
    bool hadSsh_ = false;
    std::string oldSsh_;
    std::unique_ptr<ChildProcess> server_;
};

} // namespace mvtest

#endif
