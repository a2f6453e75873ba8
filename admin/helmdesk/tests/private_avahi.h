/*
 * private_avahi.h - an Avahi daemon of the test's own (the console's browse
 * tests and benchmark): its own dbus-daemon loading avahi's bus policy, the
 * daemon in a network and mount namespace with one veth interface (multicast
 * on, nothing beyond it) and a private /run and services folder, and
 * DBUS_SYSTEM_BUS_ADDRESS pointing this process and its children at that bus
 * while the object lives. The machine's own avahi and dbus are never
 * touched. Announcements go through avahi-publish.
 *
 * Set it up before anything in the process speaks D-Bus (a fixture's first
 * member): libdbus reads the bus address once per process, so a process has
 * one of these at a time. Needs root (the namespaces); where it cannot be
 * had, reason() says why and the test skips. Made "absent", it only points
 * the process at a bus that is not there.
 */
#ifndef MERVANE_ADMIN_HELMDESK_TESTS_PRIVATE_AVAHI_H
#define MERVANE_ADMIN_HELMDESK_TESTS_PRIVATE_AVAHI_H

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "testkit/testkit.h"

extern char** environ;

namespace helmdesktest {

// A helper process whose standard output and error come through a pipe
// line by line; killed (SIGKILL) and reaped when the object goes.
class LineChild {
  public:
    explicit LineChild(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~LineChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    // Reads lines until one holds mark (true), or until the output ends or
    // 30 s pass; said gets the last line read otherwise.
    bool waitFor(const char* mark, std::string* said) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string line;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            char c = 0;
            if (out_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
                read(out_, &c, 1) != 1)
                return false;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.find(mark) != std::string::npos)
                return true;
            if (said != nullptr && !line.empty())
                *said = line;
            line.clear();
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

class PrivateAvahi {
  public:
    // The daemon's own host name, and the browse domain it offers besides "local".
    static constexpr const char* kDaemonHost = "mvtest.local";
    static constexpr const char* kLabDomain = "lab.test";

    // Running: the daemon on its private bus. Absent: the system bus address
    // names a socket nobody listens on, so no daemon is reachable.
    enum Mode { kRunning, kAbsent };

    explicit PrivateAvahi(Mode mode = kRunning) {
        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            previous_ = previous;
        if (mode == kAbsent) {
            dir_ = mvtest::makeTempDir();
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
            reason_ = "no daemon, as asked";
            return;
        }
        for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish",
                                 "/usr/bin/dbus-daemon", "/usr/bin/unshare", "/usr/sbin/ip"})
            if (access(tool, X_OK) != 0) {
                reason_ = std::string(tool) + " is not installed (scripts/deps)";
                return;
            }
        if (geteuid() != 0) {
            reason_ = "the private Avahi's network namespace needs root";
            return;
        }
        dir_ = mvtest::makeTempDir();
        writeFile("bus.conf", busConfig());
        writeFile("avahi.conf", daemonConfig());
        // The address is set before any process of ours speaks D-Bus.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/bus").c_str(), 1);
        bus_ = std::make_unique<LineChild>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf",
                                     "--nofork", "--print-address"});
        std::string said;
        if (!bus_->waitFor("unix:", &said)) {
            reason_ = "the private dbus-daemon did not start";
            return;
        }
        daemon_ = std::make_unique<LineChild>(std::vector<std::string>{
            "/usr/bin/unshare", "--net", "--mount", "--fork", "--kill-child", "--", "/bin/sh", "-c",
            kNamespaceScript, "sh", dir_ + "/avahi.conf"});
        if (!daemon_->waitFor("Server startup complete", &said))
            reason_ = "the private avahi-daemon did not start: " + said;
    }
    ~PrivateAvahi() {
        publishers_.clear();
        daemon_.reset();
        bus_.reset();
        if (previous_.empty())
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else
            setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1);
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    PrivateAvahi(const PrivateAvahi&) = delete;
    PrivateAvahi& operator=(const PrivateAvahi&) = delete;

    bool available() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }

    // One service to announce: its instance name, type, target host and
    // domain ("" for "local").
    struct Announcement {
        std::string instance, type, host, domain;
    };
    // Announces each for as long as the object lives; true once the daemon
    // has established them all. The publishers start together.
    bool publish(const std::vector<Announcement>& announcements) {
        size_t first = publishers_.size();
        for (const Announcement& a : announcements) {
            std::vector<std::string> argv{"/usr/bin/avahi-publish", "-s"};
            if (!a.domain.empty())
                argv.insert(argv.end(), {"-d", a.domain});
            argv.insert(argv.end(), {"-H", a.host, a.instance, a.type, "4501"});
            publishers_.push_back(std::make_unique<LineChild>(argv));
        }
        bool ok = true;
        for (size_t i = first; i < publishers_.size(); ++i)
            ok = publishers_[i]->waitFor("Established under name", nullptr) && ok;
        return ok;
    }

  private:
    // Run by unshare in the new namespaces; everything it says goes to the pipe.
    static constexpr const char* kNamespaceScript =
        "set -e\n"
        "ip link set lo up\n"
        "ip link add mv0 type dummy 2>/dev/null ||\n"
        "  { ip link add mv0 type veth peer name mv1 && ip link set mv1 up; }\n"
        "ip link set mv0 multicast on\n"
        "ip addr add 10.77.0.1/24 dev mv0\n"
        "ip link set mv0 up\n"
        "mount -t tmpfs tmpfs /run\n"
        "mkdir /run/avahi-daemon\n"
        "mount -t tmpfs tmpfs /etc/avahi/services\n"
        "exec /usr/sbin/avahi-daemon -f \"$1\" --no-drop-root --no-chroot --no-rlimits "
        "--no-proc-title\n";

    std::string busConfig() const {
        return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
               "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>unix:path=" +
               dir_ +
               "/bus</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <deny own=\"*\"/>\n"
               "    <deny send_type=\"method_call\"/>\n"
               "    <allow send_type=\"signal\"/>\n"
               "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
               "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
               "    <allow receive_type=\"method_call\"/>\n"
               "    <allow receive_type=\"method_return\"/>\n"
               "    <allow receive_type=\"error\"/>\n"
               "    <allow receive_type=\"signal\"/>\n"
               "    <allow send_destination=\"org.freedesktop.DBus\"/>\n"
               "  </policy>\n"
               "  <include>/usr/share/dbus-1/system.d/avahi-dbus.conf</include>\n"
               "</busconfig>\n";
    }
    static std::string daemonConfig() {
        return std::string("[server]\nhost-name=mvtest\nuse-ipv4=yes\nuse-ipv6=no\n"
                           "allow-interfaces=mv0\nenable-dbus=yes\nbrowse-domains=") +
               kLabDomain +
               "\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
               "[wide-area]\nenable-wide-area=no\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }
    void writeFile(const char* name, const std::string& text) const {
        std::ofstream(dir_ + "/" + name) << text;
    }
    std::string previous_;
    std::string dir_;
    std::string reason_;
    std::unique_ptr<LineChild> bus_;
    std::unique_ptr<LineChild> daemon_;
    std::vector<std::unique_ptr<LineChild>> publishers_;
};

} // namespace helmdesktest

#endif
