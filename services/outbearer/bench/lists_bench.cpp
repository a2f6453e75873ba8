// List distribution speed: a 20-command header script per posting, and
// ExpandMessage of a 4 KB posting to 1,000 and 10,000 members; a request of
// 10 JOINs over a list with no, many and (a file from before the bound)
// 300,000 pending confirmations, cut to the bound by that request.
// Run: lists_bench [Google Benchmark flags]; TMPDIR chooses the file system.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "basekit.h"
#include "cofferhub.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "services/framework/service_config.h"
#include "services/outbearer/lists/header_list.h"
#include "services/outbearer/lists/header_script.h"
#include "services/outbearer/lists/lists.h"
#include "services/outbearer/queue/router.h"
#include "services/outbearer/service.h"
#include "services/outbearer/spool_files.h"

using namespace outbearer;

namespace {

ServerHandle* Server = nullptr; // opened by main

// The empty line at the end closes the header block. The fields are chosen to match kScript:
// X-Mailer is there to be removed, [draft] to be cleaned from the subject, and Date and Message-Id
// are present while [spam] is not, so no condition sends the script to drop.
const char* kHeader = "Received: from mx.example.org by d.test; Sat, 12 Dec 2026 20:00:00 +0000\r\n"
                      "Received: from client by mx.example.org; Sat, 12 Dec 2026 19:59:59 +0000\r\n"
                      "From: Alice <alice@example.org>\r\n"
                      "To: sales@d.test\r\n"
                      "Subject: Quarterly figures [draft]\r\n"
                      "Date: Sat, 12 Dec 2026 19:59:58 +0000\r\n"
                      "Message-Id: <1234@example.org>\r\n"
                      "MIME-Version: 1.0\r\n"
                      "Content-Type: text/plain; charset=us-ascii\r\n"
                      "X-Mailer: bench\r\n"
                      "\r\n";

// Twenty commands of every kind, as an administrator might write them.
const char* kScript = "; tidy up the posting\n"
                      "REMOVE X-Mailer:\n"
                      "REMOVE Return-Receipt-To:\n"
                      "IFCONTAINS Subject: [spam] GOTO drop\n"
                      "IFABSENT Date: GOTO nodate\n"
                      "ADD X-List-Checked: %d\n"
                      ":nodate\n"
                      "REWRITE Subject: AS [sales] %v\n"
                      "CLEANFROM Subject: [draft]\n"
                      "IFPRESENT X-Priority: GOTO prio\n"
                      "ADD X-Priority: 3\n"
                      ":prio\n"
                      "REWRITE To: AS To: sales@d.test\n"
                      "ADD X-Loop: sales@d.test\n"
                      "REMOVE Disposition-Notification-To:\n"
                      "IFABSENT Message-Id: GOTO drop\n"
                      "ADD List-Id: <sales.d.test>\n"
                      "ADD List-Post: <mailto:sales@d.test>\n"
                      "IFPRESENT Subject: GOTO end\n"
                      ":drop\n"
                      ":end\n";

// Each iteration parses the headers again, runs the script over the fresh list and turns the list
// back into text, so the measured time covers all three. The temporary file is written once and
// deleted by the C library when it is closed.
void BM_HeaderScript(benchmark::State& state) {
    FILE* posting = std::tmpfile();
    std::fputs(kHeader, posting);
    for (auto _ : state) {
        // The stream stands at its end after the writing, and after each parse wherever the parse
        // stopped. C also demands a repositioning between writing and reading the same stream.
        std::rewind(posting);
        HeaderList list;
        LoadMessageHeaders(posting, &list);
        bool aborted = false;
        char address[2048];
        HeaderScriptInterpreter(list, kScript, false, &aborted, address, sizeof address);
        std::string text = HeaderListToText(list);
        // Keeps the compiler from dropping the work that built the text, as nothing else uses it.
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations()); // postings
    std::fclose(posting);
}
BENCHMARK(BM_HeaderScript);

// Creates the key under HKEY_LOCAL_MACHINE when it is missing and stores the bytes as given. For
// REG_SZ the caller's size must count the closing NUL, so "d.test" is passed with 7.
void setValue(const char* path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

// Deletes only message and recipient files directly in the folder. The benchmarks call it with the
// timer paused, so that the output of one iteration does not pile up in the incoming folder for
// the next.
void removeFiles(const std::string& directory) {
    for (const char* ext : {"MSG", "RCP"})
        for (const std::string& name : ListFiles(directory, ext))
            ::unlink((directory + "/" + name).c_str());
}

// A list "l<members>" of members at one remote domain, and a 4 KB posting.
void BM_ExpandMessage(benchmark::State& state) {
    // The argument comes from the registration below and also forms the list name, so l1000 and
    // l10000 live side by side in the same root.
    const int members = static_cast<int>(state.range(0));
    std::string name = "l" + std::to_string(members);
    // Google Benchmark may run this more than once.
    if (!CreateMailingList(Server, name.c_str(), 2, nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        char why[512] = "";
        DWORD length = sizeof why;
        // Read before the error text is fetched, since that call might set a new last error.
        DWORD error = GetLastError();
        GetMailingListManagerErrorString(why, &length);
        // SkipWithError only marks the run as failed; the function must still return by itself.
        state.SkipWithError(
            ("the list cannot be made: " + std::to_string(error) + " " + why).c_str());
        return;
    }
    std::string text;
    for (int i = 0; i < members; ++i)
        text += "member" + std::to_string(i) + "@sink.example\n";
    // For 1,000 members the addresses go to l1000-request/l1000.txt under the lists folder.
    // Opening with "wb" truncates, so a repeated run replaces the members instead of adding them
    // twice.
    std::string requestDir = std::string(SpoolPaths.Lists) + "/" + name + "-request";
    CreateDirectoryPath(requestDir.c_str());
    FILE* file = std::fopen((requestDir + "/" + name + ".txt").c_str(), "wb");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    // The posting lies in the list's own folder, not in the -request folder. It is written once,
    // and each iteration expands this same file.
    std::string posting = std::string(SpoolPaths.Lists) + "/" + name + "/B0000000001.MSG";
    CreateDirectoryPath((std::string(SpoolPaths.Lists) + "/" + name).c_str());
    file = std::fopen(posting.c_str(), "wb");
    std::fputs(kHeader, file);
    std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
    // A line is 63 bytes with its CR LF, so the loop writes 65 of them, 4095 bytes; a 66th would
    // pass 4096. The headers come on top of that.
    for (size_t n = 0; n + line.size() <= 4096; n += line.size())
        std::fputs(line.c_str(), file);
    std::fputs(".\r\n", file);
    std::fclose(file);
    // Loaded after the member file and posting are in place, and outside the loop, so the time to
    // open the list is not part of the result.
    ListContext* context = LoadListContext(Server, name.c_str(), "");
    if (context == nullptr) {
        state.SkipWithError("the list does not open");
        return;
    }
    for (auto _ : state) {
        // Any result other than 3 ends the run as failed. The break, unlike a return, still
        // reaches FreeListContext.
        if (ExpandMessage(Server, context, posting) != 3) {
            state.SkipWithError("ExpandMessage failed");
            break;
        }
        state.PauseTiming();
        removeFiles(SpoolPaths.Incoming);
        state.ResumeTiming();
    }
    // Counts recipients rather than postings: 10 iterations over 1,000 members are 10,000 items.
    state.SetItemsProcessed(state.iterations() * members); // members per second
    FreeListContext(context);
}
BENCHMARK(BM_ExpandMessage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One request of 10 JOINs (each a confirmation to its address) to a list
// whose confirm.dat holds the given number of pending records beforehand.
void BM_JoinRequest(benchmark::State& state) {
    // The number of pending records again names the list, so j0, j1900 and j300000 each have their
    // own confirm.dat.
    const long pending = static_cast<long>(state.range(0));
    std::string name = "j" + std::to_string(pending);
    if (!CreateMailingList(Server, name.c_str(), 2, nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
        state.SkipWithError("the list cannot be made");
        return;
    }
    DWORD one = 1;
    // The property is set and the handle closed before LoadListContext opens the list for the
    // benchmark.
    if (MailingListHandle* list = OpenMailingList(Server, name.c_str(), nullptr)) {
        SetMailingListProperty(list, REG_DWORD, "EnableExtendedCommands", &one, sizeof one);
        CloseMailingList(list);
    }
    std::string requestDir = std::string(SpoolPaths.Lists) + "/" + name + "-request";
    CreateDirectoryPath(requestDir.c_str());
    // One time stamp serves all records, each of which ends seven days, or 604,800 seconds, later.
    // None of them runs out during the benchmark.
    long now = static_cast<long>(::time(nullptr));
    // Each record an own JOIN; within the bound with the client it came
    // from, as the receiver leaves them (a file from before the bound has
    // none).
    std::string records;
    for (long i = 0; i < pending; ++i) {
        std::string times = std::to_string(now) + " " + std::to_string(now + 7 * 86400) + " n" +
                            std::to_string(i) + " ";
        records += "J " + times + "waiting" + std::to_string(i) + "@example.org\n";
        if (pending <= static_cast<long>(kMaxPendingConfirmations))
            records += "S " + times + "192.0." + std::to_string(i / 250 % 256) + "." +
                       std::to_string(i % 250) + "\n";
    }
    std::string request = "Received: from pc.example.org (unverified [192.0.2.1]) by mx.d.test\r\n"
                          " (Tellane Intakegate 1.0) with ESMTP id <1@mx.d.test>;\r\n"
                          " Sat, 12 Dec 2026 20:00:00 +0000\r\n"
                          "From: Alice <alice@example.org>\r\nSubject: x\r\n\r\n";
    // The new<i> addresses differ from the waiting<i> ones, so none of the ten JOINs meets a
    // record already pending for its address.
    for (int i = 0; i < 10; ++i)
        request += "JOIN " + name + " new" + std::to_string(i) + "@example.org\r\n";
    request += ".\r\n";
    std::string path = requestDir + "/B0000000001.MSG";
    // One context serves all iterations; only the files are put back between them.
    ListContext* context = LoadListContext(Server, name.c_str(), "");
    if (context == nullptr) {
        state.SkipWithError("the list does not open");
        return;
    }
    auto write = [](const std::string& file, const std::string& text) {
        FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    };
    for (auto _ : state) {
        state.PauseTiming();
        // Puts the pending records back to the starting number. Otherwise a later iteration would
        // work on what the one before left, and the 300,000 case would be cut to the bound only
        // once.
        write(requestDir + "/confirm.dat", records);
        // Each run mails the same addresses: a new day's counts every time.
        write(requestDir + "/answers.dat", "");
        // The request is written anew as well, so an iteration does not depend on what processing
        // did with the file.
        write(path, request);
        state.ResumeTiming();
        if (ProcessListRequestMessage(Server, path, context) != 1) {
            state.SkipWithError("the request was not done");
            break;
        }
        // Cleaning up is not measured. The timer has to run again before the iteration ends,
        // because the next one starts by pausing it.
        state.PauseTiming();
        removeFiles(SpoolPaths.Incoming);
        state.ResumeTiming();
    }
    FreeListContext(context);
}
BENCHMARK(BM_JoinRequest)->Arg(0)->Arg(1900)->Arg(300000)->Unit(benchmark::kMillisecond);

} // namespace

// A private root in TMPDIR (or /tmp) with the managers of this process.
int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/mervane-listbench-XXXXXX";
    // mkdtemp replaces the six X in place, so afterwards root holds the real folder name.
    if (mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // Comes before the first registry write, so that the settings below go to the private root.
    MvSetRoot(root.c_str());
    char self[PATH_MAX] = "";
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not terminate its result, so the string is built from the returned length; a
    // failure gives an empty string.
    std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    char lib[PATH_MAX] = "";
    // A program in /x/bin gets /x/lib. The variable is set only when that folder exists, and
    // before the managers start.
    if (realpath((exe.substr(0, exe.rfind('/')) + "/../lib").c_str(), lib) != nullptr)
        setenv("MERVANE_PLUGIN_DIR", lib, 1);
    DWORD version = 3;
    setValue(MV_PRODUCT_KEY, "RegistryFormatVersion", REG_DWORD, &version, sizeof version);
    setValue(MV_PRODUCT_KEY, "DefaultDomainName", REG_SZ, "d.test", 7);
    std::string spool = root + "/SPOOL";
    setValue(MV_PRODUCT_KEY, "MailSpoolDir", REG_SZ, spool.c_str(),
             static_cast<DWORD>(spool.size() + 1));
    DWORD timeout = 120;
    setValue(MV_SERVICES_KEY "\\Outbearer\\Parameters", "Timeout", REG_DWORD, &timeout,
             sizeof timeout);
    // The copies are made before the first manager sees its block, so each one starts from the
    // same untouched values.
    ManagerInitBlock b1{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ManagerInitBlock b2 = b1, b3 = b1;
    if (!InitDomainManager(&b1) || !InitMailboxManager(&b2) || !InitMailingListManager(&b3)) {
        std::fprintf(stderr, "managers did not start\n");
        return 1;
    }
    Server = OpenMailServer(nullptr);
    // Fills the paths that the benchmarks read from SpoolPaths, so it must run before the folders
    // are created and before any benchmark starts.
    LoadSpoolPaths(Server);
    CreateSpoolDirectories(Server);
    // Takes the library's own flags out of argc and argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CloseMailServer(Server);
    // The exit status tells whether the private root could be removed; a benchmark that was
    // skipped with an error does not change it.
    return DeleteDirectoryTree(root.c_str()) ? 0 : 1;
}
