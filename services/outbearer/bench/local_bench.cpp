// Delivery agent speed: routing rate against the spool's creation rate, the
// latency of one local delivery, a burst into ten mailboxes against a loop
// making the same copies and syncs, and an idle pass's scan of 15,000 queued
// domains and their release by the dial-up schedule. Run:
// outbearer_local_bench [folder] (the folder decides the file system: ext4,
// tmpfs, ...).
#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "postkit_spool.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "services/framework/service_config.h"
#include "services/outbearer/service.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/queue/router.h"
#include "services/outbearer/queue/domain_queue.h"

using namespace outbearer;
using Clock = std::chrono::steady_clock;

namespace {

ServerHandle* Server = nullptr; // opened by main

// Clock is the steady clock, so a change of the system time during a run cannot distort the
// result.
double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The stored size includes the closing NUL, as REG_SZ data should.
void setString(const char* path, const char* name, const std::string& value) {
    HKEY key = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                  static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
}
void setDword(const char* path, const char* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// Whole lines of 63 bytes up to 4096: 65 lines, 4095 bytes.
std::string body4k() {
    std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
    std::string body;
    while (body.size() + line.size() <= 4096)
        body += line;
    return body;
}

bool newMessage(const std::string& to, const std::string& body) {
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    info.Directory = SpoolPaths.Incoming;
    info.To = to.c_str();
    info.From = "carol@d.test";
    info.Subject = "Benchmark";
    info.ReturnPath = "carol@d.test";
    info.BodyText = body.c_str();
    info.BodyFile = -1;
    return CreateNewMailMessage(&info) != FALSE;
}

size_t countFiles(const std::string& dir, const char* ext) {
    return ListFiles(dir, ext).size();
}

// The same copies and syncs as a delivery, without the agent around them.
double copyLoop(const std::string& dir, const std::string& source, int count) {
    CreateDirectoryPath(dir.c_str());
    std::string data;
    {
        // The source is read into memory before the clock starts, so the loop below times only
        // writing, syncing and publishing.
        int fd = open(source.c_str(), O_RDONLY);
        char buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            data.append(buffer, static_cast<size_t>(n));
        close(fd);
    }
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::string base = dir + "/" + std::to_string(i);
        // The data is written under a .TMP name and synced before it gets its .MSG name, so a .MSG
        // file is complete when it appears. O_EXCL refuses a name that already exists.
        int fd = open((base + ".TMP").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ssize_t ignored = write(fd, data.data(), data.size());
        (void)ignored;
        fsync(fd);
        close(fd);
        SpoolPublishFile((base + ".TMP").c_str(), (base + ".MSG").c_str());
        // The folder is synced after each copy, not once at the end, so that each copy carries the
        // full cost of a single delivery.
        SpoolSyncDirectory(dir.c_str());
    }
    return count / seconds(start);
}

} // namespace

// The steps share one root and one server and run in a fixed order. Step 1 clears its routed mail
// before the queue thread starts, step 2 stops that thread before step 3 runs passes itself, and
// step 3 must subtract the messages step 2 left in m0.
int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    // A folder on the command line comes first, then a TMPDIR that is not empty, then /tmp.
    std::string parent = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    std::string pattern = parent + "/mervane-obbench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string root = pattern;
    MvSetRoot(root.c_str());
    char self[PATH_MAX] = "";
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    std::string lib = exe.substr(0, exe.rfind('/')) + "/../lib";
    setenv("MERVANE_PLUGIN_DIR", lib.c_str(), 1);
    setDword(MV_PRODUCT_KEY, "RegistryFormatVersion", 3);
    setString(MV_PRODUCT_KEY, "DefaultDomainName", "d.test");
    setString(MV_PRODUCT_KEY, "MailSpoolDir", root + "/SPOOL");
    setDword(MV_SERVICES_KEY "\\Outbearer\\Parameters", "Timeout", 120);

    ManagerInitBlock b1{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ManagerInitBlock b2 = b1, b3 = b1;
    if (!InitDomainManager(&b1) || !InitMailboxManager(&b2) || !InitMailingListManager(&b3)) {
        std::fprintf(stderr, "managers did not start\n");
        return 1;
    }
    Server = OpenMailServer(nullptr);
    LoadSpoolPaths(Server);
    CreateSpoolDirectories(Server);
    std::string body = body4k();
    const int kMessages = 1000;
    std::printf("folder: %s\n", parent.c_str());

    // 1. Routing against creation.
    auto start = Clock::now();
    // Both recipients are at one domain. The rates count messages, so 1,000 messages stand for
    // 2,000 recipients.
    for (int i = 0; i < kMessages; ++i)
        newMessage("a@r1.example, b@r1.example", body);
    double created = kMessages / seconds(start);
    start = Clock::now();
    RouteIncoming(Server);
    double routed = kMessages / seconds(start);
    // A ratio above 1 means that routing is faster than creating the messages.
    std::printf("create %.0f msg/s, route %.0f msg/s, ratio %.2f (sweeps of up to all listed "
                "names share one sync per folder)\n",
                created, routed, routed / created);
    RenameAgedFiles(Server, SpoolPaths.Domains, "RCP", "OLD", 0);
    std::string domains = SpoolPaths.Domains;
    // FTW_DEPTH visits the contents before their folder, since remove fails on a folder that is
    // not empty, and FTW_PHYS keeps the walk from following symbolic links.
    nftw((domains + "/r1.example").c_str(),
         [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
    // Runs after the recipient files of r1.example are gone.
    RemoveOrphanMessages();

    // 2. Latency of one message at a time, the queue thread running.
    for (int m = 0; m < 10; ++m)
        CreateMailbox(Server, ("m" + std::to_string(m)).c_str(), 0, nullptr);
    std::string inbox0 = root + "/MAILBOXES/m0/INBOX";
    // An inotify watch needs an existing folder, so the inbox is made before the first delivery.
    CreateDirectoryPath(inbox0.c_str());
    int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread queue(QueueThread, Server, stop);
    int watch = inotify_init1(IN_CLOEXEC);
    // IN_MOVED_TO reports a file renamed into the inbox, which marks the end of a delivery rather
    // than the start of its writing. The watch is set before the first message, so no arrival is
    // missed.
    inotify_add_watch(watch, inbox0.c_str(), IN_MOVED_TO);
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
        newMessage("m0", body); // its last step publishes the recipient file
        auto published = Clock::now();
        pollfd fd{watch, POLLIN, 0};
        // Waits for this message before the next is sent, so messages do not queue behind each
        // other. Ten seconds without an arrival ends the series, and the samples so far are still
        // reported.
        if (poll(&fd, 1, 10000) <= 0)
            break;
        char events[4096];
        // Takes the event off the queue; left there, it would end the next wait at once.
        ssize_t ignored = read(watch, events, sizeof events);
        (void)ignored;
        latencies.push_back(seconds(published) * 1000);
    }
    std::sort(latencies.begin(), latencies.end());
    // With 20 sorted samples the median is index 10, and p95 is 20 * 95 / 100 = 19, the slowest
    // one.
    if (!latencies.empty())
        std::printf("latency: median %.1f ms, p95 %.1f ms (%zu messages)\n",
                    latencies[latencies.size() / 2], latencies[latencies.size() * 95 / 100],
                    latencies.size());
    // An eventfd accepts only writes of 8 bytes, hence the 64-bit value.
    uint64_t one = 1;
    ssize_t ignored = write(stop, &one, sizeof one);
    (void)ignored;
    queue.join();

    // 3. A burst of 1,000 into ten mailboxes, against the bare copy loop.
    for (int i = 0; i < kMessages; ++i)
        newMessage("m" + std::to_string(i % 10), body);
    start = Clock::now();
    size_t delivered = 0;
    // A pass may leave messages behind, so up to 20 are run. The total is counted afresh after
    // each pass, and this counting is part of the measured time.
    for (int pass = 0; pass < 20 && delivered < static_cast<size_t>(kMessages); ++pass) {
        RunPass(Server);
        delivered = 0;
        for (int m = 1; m < 10; ++m)
            delivered += countFiles(root + "/MAILBOXES/m" + std::to_string(m) + "/INBOX", "MSG");
        // m0 still holds the messages of step 2. With 20 of those and 100 from the burst, 120 - 20
        // leaves the 100 that count here.
        delivered += countFiles(inbox0, "MSG") - latencies.size();
    }
    double burst = delivered / seconds(start);
    // A delivered message is the source, so the copy loop writes files of the same size as the
    // agent does.
    std::string sample = inbox0 + "/" + ListFiles(inbox0, "MSG").front();
    double loop = copyLoop(root + "/copyloop", sample, kMessages);
    std::printf("burst: %zu delivered, %.0f msg/s; copy loop %.0f copies/s; ratio %.2f\n",
                delivered, burst, loop, burst / loop);

    // 4. An idle pass's scan of 15,000 queued domains, all known already.
    const int kDomains = 15000;
    // Each domain folder gets one empty recipient file.
    for (int i = 0; i < kDomains; ++i) {
        std::string dir = domains + "/r" + std::to_string(i) + ".example";
        mkdir(dir.c_str(), 0700);
        int fd = open((dir + "/B0000000001.RCP").c_str(), O_WRONLY | O_CREAT, 0600);
        close(fd);
    }
    // The first scan is not timed. It makes the domains known, so that the second measures a pass
    // that finds nothing new.
    ScanDomainDirectories(Server);
    start = Clock::now();
    // clock() counts the processor time of the whole process; the rest of the elapsed time was
    // spent waiting.
    clock_t cpu = clock();
    ScanDomainDirectories(Server);
    std::printf("idle scan of %d queued domains: %.3f s (%.3f s of CPU)\n", kDomains,
                seconds(start), static_cast<double>(clock() - cpu) / CLOCKS_PER_SEC);
    // 5. All of them (dial-up domains: no mask says otherwise) released at once.
    start = Clock::now();
    MakeDialupDomainsDue(Server);
    std::printf("dial-up release of %d waiting domains: %.3f s\n", kDomains, seconds(start));
    ClearDomainQueue();

    CloseMailServer(Server);
    // The registry files lie under root, so they are closed before the tree is deleted.
    MvRegCloseHives();
    nftw(
        root.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return 0;
}
