// The shared-folder sweeper thread and the sweep of one mailbox.
#include "services/foldergate/sweeper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cofferhub.h"
#include "platform/ascii.h"
#include "platform/tree.h"
#include "realmhub.h"
#include "services/foldergate/store/folder_names.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/folder_summaries.h"
#include "services/framework/service_config.h"

namespace foldergate {

namespace {

std::mutex g_stateLock;
std::condition_variable g_wake;
bool g_stop = false;
std::thread* g_thread = nullptr; // never destroyed at exit while running

bool stopping() {
    std::lock_guard<std::mutex> guard(g_stateLock);
    return g_stop;
}

// Waits for ms or the stop; FALSE when stopped.
bool pause(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> guard(g_stateLock);
    return !g_wake.wait_for(guard, ms, [] { return g_stop; });
}

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Collected {
    std::vector<std::string> Folders;     // paths below INBOX, parent first
    std::vector<std::string> Identifiers; // holding lookup somewhere, once each
};

void addIdentifiers(int dirFd, Collected& out) {
    std::string text;
    if (!ReadAclFile(dirFd, &text, nullptr))
        return;
    for (std::string& name : LookupIdentifiers(text)) {
        bool known = false;
        for (const std::string& have : out.Identifiers)
            known = known || mv::ascii::equalsNoCase(have, name);
        if (!known)
            out.Identifiers.push_back(std::move(name));
    }
}

// The folders below dirFd and the identifiers of their lists.
void collectFolders(int dirFd, const std::string& prefix, size_t depth, Collected& out) {
    addIdentifiers(dirFd, out);
    if (depth >= kSweepDepth)
        return;
    DIR* dir = MvOpenFolderListing(dirFd);
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* item = readdir(dir))
        if ((item->d_type == DT_DIR || item->d_type == DT_UNKNOWN) &&
            ValidFolderLevel(item->d_name) && ValidFolderNameText(item->d_name))
            names.emplace_back(item->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& level : names) {
        std::string entry = prefix.empty() ? level : prefix + "/" + level;
        if (entry.size() + 7 > kFolderPathMax)
            continue;
        int fd = openat(dirFd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        out.Folders.push_back(entry);
        collectFolders(fd, entry, depth + 1, out);
        close(fd);
    }
}

size_t sweepDomain(ServerHandle* server, const char* domain, DWORD paceMs) {
    size_t count = 0;
    MailboxEnumeration* mailboxes = StartMailboxEnumeration(server, domain);
    if (mailboxes != nullptr) {
        char name[66];
        DWORD length = sizeof name;
        LONG plugin = 0;
        while (!stopping() && FindNextMailbox(mailboxes, name, &length, &plugin)) {
            length = sizeof name;
            ++count;
            auto began = std::chrono::steady_clock::now();
            SweepMailbox(server, domain, name);
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began);
            auto left = std::chrono::milliseconds(paceMs) - spent;
            if (left.count() > 0 && !pause(left))
                break;
        }
        CloseMailboxEnumeration(mailboxes);
    }
    std::string root = DomainMailRoot(server, domain);
    if (!root.empty() && !stopping())
        PruneSharerList(server, "", domain, root + "/" + kSharerListName);
    return count;
}

size_t sweepAll(ServerHandle* server, DWORD paceMs) {
    size_t count = sweepDomain(server, "", paceMs);
    DomainEnumeration* domains = StartDomainEnumeration(server, FALSE);
    if (domains == nullptr)
        return count;
    char name[257];
    DWORD length = sizeof name;
    while (!stopping() && FindNextDomain(domains, name, &length)) {
        length = sizeof name;
        count += sweepDomain(server, name, paceMs);
    }
    CloseDomainEnumeration(domains);
    return count;
}

void sweeperThread(DWORD firstPaceMs) {
    // The lowest priority there is for an ordinary thread: this one only.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    // A handle of its own: the sessions' is not for two threads at a time.
    ServerHandle* server = OpenMailServer(nullptr);
    if (server == nullptr)
        return;
    DWORD pace = firstPaceMs;
    while (!stopping()) {
        size_t count = sweepAll(server, pace);
        pace = SweepPace(count);
        if (count == 0 && !pause(std::chrono::milliseconds(pace)))
            break;
    }
    CloseMailServer(server);
}

} // namespace

DWORD SweepPace(size_t count) {
    uint64_t pace = count > 0 ? 86400000ull / count : 600000ull;
    return static_cast<DWORD>(std::clamp<uint64_t>(pace, 1000, 600000));
}

void SweepMailbox(ServerHandle* server, const char* domain, const char* mailbox) {
    std::string directory = MailboxDirectoryByName(server, mailbox, domain);
    if (directory.empty())
        return;
    int64_t began = nowNs();
    Collected found;
    int fd = open((directory + "/INBOX").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    try {
        collectFolders(fd, "", 0, found);
    } catch (const std::bad_alloc&) {
        close(fd);
        return; // the next pass tries again
    }
    close(fd);
    std::string aclSummary = directory + "/" + kAclSummaryName;
    // A summary a session wrote after the sweep began stays as it is; the
    // check and the write are one step under the summaries' lock.
    if (WriteSummaryList(aclSummary, found.Identifiers, &began)) {
        std::string root = DomainMailRoot(server, domain);
        for (const std::string& identifier : found.Identifiers) {
            // Another mailbox's list only through the store: a name that is
            // no mailbox of the domain has none.
            std::string list;
            if (mv::ascii::equalsNoCase(identifier, kAnybody))
                list = root;
            else
                list = MailboxDirectoryByName(server, identifier.c_str(), domain);
            if (!list.empty())
                AddToSummaryList(list + "/" + kSharerListName, mailbox);
        }
    }
    std::string folderSummary = directory + "/" + kFolderSummaryName;
    WriteSummaryList(folderSummary, found.Folders, &began);
    PruneSharerList(server, mailbox, domain, directory + "/" + kSharerListName);
}

size_t SweepAllDomains(ServerHandle* server) {
    return sweepAll(server, 0);
}

void StartSharedFolderSweeper(ServerHandle* server, DWORD firstPaceMs) {
    if (g_thread != nullptr)
        return;
    // Tests pace the first pass or leave the sweeper out (kSweepTestVariable).
    if (const char* test = std::getenv(kSweepTestVariable); test != nullptr && *test != '\0') {
        if (std::strcmp(test, "off") == 0)
            return;
        firstPaceMs = static_cast<DWORD>(std::strtoul(test, nullptr, 10));
    }
    {
        std::lock_guard<std::mutex> guard(g_stateLock);
        g_stop = false;
    }
    try {
        g_thread = new std::thread(sweeperThread, firstPaceMs);
    } catch (const std::exception&) {
        // The service runs on without the sweeper; the sessions keep the
        // summaries roughly current.
        LogApiError(server, "_beginthread", ERROR_NOT_ENOUGH_MEMORY);
    }
}

void StopSharedFolderSweeper() {
    {
        std::lock_guard<std::mutex> guard(g_stateLock);
        g_stop = true;
    }
    g_wake.notify_all();
    if (g_thread == nullptr)
        return;
    g_thread->join();
    delete g_thread;
    g_thread = nullptr;
}

} // namespace foldergate
