// log_fixture.h - a private root with an installed server, its log folder and a test syslog socket.
#ifndef MERVANE_POSTKIT_LOG_FIXTURE_H
#define MERVANE_POSTKIT_LOG_FIXTURE_H

#include <atomic>
#include <chrono>
#include <ctime>
#include <linux/sockios.h>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <utility>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testkit/testkit.h"
#include "support/postkit/log_internal.h"

// Receives what Postkit sends to the system log, reading all the time as a
// syslog daemon does (the socket's queue holds only a few datagrams).
class SyslogSocket {
  public:
    explicit SyslogSocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        postkit::log::setSyslogSocketPath(path);
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                std::lock_guard<std::mutex> guard(lock_);
                char buffer[16384];
                ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
                if (n >= 0)
                    received_.emplace_back(buffer, static_cast<size_t>(n));
            }
        });
    }
    ~SyslogSocket() {
        postkit::log::setSyslogSocketPath("/nonexistent/log");
        stop_ = true;
        reader_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    // Every datagram sent so far (entries are sent before the logging call
    // returns): waits until none is left in the socket's queue.
    std::vector<std::string> drain() {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                int pending = 0;
                if (ioctl(fd_, SIOCINQ, &pending) != 0 || pending == 0)
                    return std::exchange(received_, {});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> received_;
    std::thread reader_;
};

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        for (std::string key :
             {std::string(MV_PRODUCT_KEY), std::string(MV_SERVICES_KEY) + "\\Outbearer"}) {
            HKEY h = nullptr;
            ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &h, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(h);
        }
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr);
        logDir_ = root_->path() + "/LOGS"; // the default MailLogDir
        syslog_ = std::make_unique<SyslogSocket>(root_->path() + "/log.sock");
        postkit::log::resetDatabaseBindingForTests();
        postkit::log::resetDirectoryReportForTests();
    }
    void TearDown() override {
        syslog_.reset();
        if (server_ != nullptr)
            CloseMailServer(server_);
        postkit::log::resetDatabaseBindingForTests();
        MvRegCloseHives();
        root_.reset();
    }

    void setServerText(const char* name, const std::string& value) {
        ASSERT_TRUE(SetMailServerProperty(server_, nullptr, REG_SZ, name, value.c_str(),
                                          static_cast<DWORD>(value.size() + 1)));
    }
    void setLoggingDword(const char* name, DWORD value) {
        ASSERT_TRUE(SetMailServerLoggingProperty(server_, REG_DWORD, name, &value, sizeof value));
    }

    static std::string today() {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        char day[16];
        strftime(day, sizeof day, "%Y%m%d", &local);
        return day;
    }
    // The text of today's file of a kind ("OPR"), with an optional roll-over suffix ("-1").
    std::string logFile(const std::string& kind, const std::string& suffix = "") const {
        return logDir_ + "/" + kind + today() + suffix + ".LOG";
    }
    std::string readLog(const std::string& kind, const std::string& suffix = "") const {
        return mvtest::readFile(logFile(kind, suffix));
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    ServerHandle* server_ = nullptr;
    std::string logDir_;
    std::unique_ptr<SyslogSocket> syslog_;
};

// Splits CRLF-ended text into lines; a line end without CR is kept in the line
// (and shows in comparisons).
inline std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no CRLF>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

#endif
