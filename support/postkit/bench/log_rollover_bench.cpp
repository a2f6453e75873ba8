// What a logging record costs beside the day's full roll-over files.
//
// MaxSizeLog is 1 KB and the day already has state.range(0) full files of
// the kind written: each record is one heading and one line to the first
// file below the limit. The cost should not grow with the number of files.
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "helmhub.h"
#include "platform/registry.h"
#include "postkit_log.h"
#include "testkit/testkit.h"

namespace {

// A private root whose server logs to files of at most 1 KB.
class LogRoot {
  public:
    LogRoot() {
        for (std::string name :
             {std::string(MV_PRODUCT_KEY), std::string(MV_SERVICES_KEY) + "\\Outbearer"}) {
            HKEY key = nullptr;
            if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &key, nullptr) == ERROR_SUCCESS)
                RegCloseKey(key);
        }
        server_ = OpenMailServer(nullptr);
        DWORD limit = 1;
        if (server_ != nullptr)
            SetMailServerLoggingProperty(server_, REG_DWORD, "MaxSizeLog", &limit, sizeof limit);
        logs_ = root_.path() + "/LOGS"; // the default MailLogDir
        mkdir(logs_.c_str(), 0700);
    }
    // Closed while the benchmark runs: at exit the hive's connection may be
    // gone already.
    ~LogRoot() {
        if (server_ != nullptr)
            CloseMailServer(server_);
        MvRegCloseHives();
    }
    LogRoot(const LogRoot&) = delete;
    LogRoot& operator=(const LogRoot&) = delete;
    // The day's OPR files: `full` of them at the limit, nothing after.
    void prepare(int full) {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        char day[16];
        strftime(day, sizeof day, "%Y%m%d", &local);
        std::string base = logs_ + "/OPR" + day;
        std::string kb(1024, 'x');
        for (int n = 0;; ++n) {
            std::string name = n == 0 ? base + ".LOG" : base + "-" + std::to_string(n) + ".LOG";
            if (n >= full) {
                if (::unlink(name.c_str()) != 0)
                    break;
                continue;
            }
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::write(fd, kb.data(), kb.size()) < 0) {
                if (fd >= 0)
                    ::close(fd);
                break;
            }
            ::close(fd);
        }
    }
    ServerHandle* server() const { return server_; }

  private:
    mvtest::TempRoot root_;
    std::string logs_;
    ServerHandle* server_ = nullptr;
};

void BM_RecordBesideFullFiles(benchmark::State& state) {
    LogRoot r;
    if (r.server() == nullptr) {
        state.SkipWithError("no server handle");
        return;
    }
    r.prepare(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        LogRecord* record = XLogOpenRecord(r.server(), "Bench");
        XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_FILE, 0, 1, "a line of the record");
        XLogCloseRecord(record);
    }
}
BENCHMARK(BM_RecordBesideFullFiles)->Arg(0)->Arg(100)->Arg(5000);

} // namespace

BENCHMARK_MAIN();
