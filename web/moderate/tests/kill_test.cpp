// Four moderators decide at random (kill_clients.py) while the host is
// killed every 1-2 s under lighttpd, each time after two more decisions: afterwards every posting
// is in one place at most (pending, the list folder or one rejection notice; a discarded one
// nowhere) and nothing staged is left after a listing.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <random>
#include <thread>

#include "web/moderate/pending_store.h"
#include "web/moderate/tests/moderate_fixture.h"
#include "web/webkeeper/tests/web_server.h"

namespace {

std::vector<std::string> filesIn(const std::string& folder, const char* extension) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            size_t n = strlen(extension);
            if (name[0] != '.' && name.size() > n && name.substr(name.size() - n) == extension)
                out.push_back(folder + "/" + name);
        }
        closedir(d);
    }
    return out;
}

std::string marker(int n) {
    return "Marker-" + std::to_string(n) + "-End";
}

using ModerationKill = modtest::ModerationTest;

TEST_F(ModerationKill, KilledHostNeverLosesOrDoublesADecision) {
    // Enough postings that the clients are still deciding after a few kills
    // on a fast machine (four clients have decided 300 in under 4 s); the
    // clients' 60 s bound the run on a slow one.
    constexpr int kPostings = 1200;
    for (int n = 0; n < kPostings; ++n)
        modtest::put(pending() + "/B" + std::to_string(1000000000 + n) + ".MSF",
                     "From: poster@far.test\r\nSubject: posting " + std::to_string(n) + "\r\n\r\n" +
                         marker(n) + "\r\n.\r\n");
    plugins.add("moderate");
    webtest::WebServer web(root.path(), plugins.path());
    ASSERT_TRUE(web.started()) << web.errorLog();
    std::string base = "http://127.0.0.1:" + std::to_string(web.port()) + "/mervane/moderate";

    std::atomic<bool> running{true};
    std::string out, err;
    int status = -1;
    std::thread clients([&] {
        status = mvtest::runProgramWithin(
            {"/usr/bin/python3",
             std::string(MERVANE_SOURCE_DIR) + "/web/moderate/tests/kill_clients.py", base, "sales",
             "mod@main.test", "pw-mod", "60"},
            120000, &out, &err);
        running = false;
    });
    // The host is killed 1-2 s into each life, counted from when it answers
    // again (lighttpd respawns it on the next request): under the
    // sanitizers the clients need that long to log on again and decide.
    auto answers = [&] {
        std::string code;
        mvtest::runProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                            "--max-time", "5", base},
                           &code);
        return code == "200";
    };
    // Decided postings have left pending (a deferred one stays, so this
    // undercounts): each kill waits for two more, so every life of the host
    // sees decisions however slow the machine is.
    auto decided = [&] { return kPostings - static_cast<int>(filesIn(pending(), ".MSF").size()); };
    std::mt19937 random(12345);
    int kills = 0;
    int decidedAtKill = 0;
    while (running && kills < 200) {
        for (int i = 0; i < 300 && running && !answers(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 3000 && running && decided() < decidedAtKill + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(1000 + random() % 1000);
        while (running && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!running)
            break;
        decidedAtKill = decided();
        for (pid_t host : web.hostPids()) {
            kill(host, SIGKILL);
            ++kills;
        }
    }
    clients.join();
    ASSERT_EQ(status, 0) << out << err;
    EXPECT_GE(std::stoi(out), 4) << "decisions answered; " << err << web.errorLog();
    EXPECT_GE(kills, 2) << err << web.errorLog();
    std::printf("%d kills, %s decisions answered\n", kills, out.substr(0, out.find('\n')).c_str());

    // A listing finishes what the kills cut.
    std::vector<moderate::PendingMessage> left =
        moderate::ListPending(pending(), extension->IncomingFolder());
    EXPECT_TRUE(filesIn(pending() + "/" + moderate::kRejectFolder, "").empty());
    std::vector<std::string> texts;
    for (const std::string& path : filesIn(pending(), ".MSF"))
        texts.push_back("pending " + mvtest::readFile(path));
    for (const std::string& path : filesIn(listDir(), ".MSF"))
        texts.push_back("accepted " + mvtest::readFile(path));
    for (const std::string& path : filesIn(incoming(), ".MSG"))
        texts.push_back("notice " + mvtest::readFile(path));
    EXPECT_EQ(filesIn(incoming(), ".MSG").size(), filesIn(incoming(), ".RCP").size());
    for (int n = 0; n < kPostings; ++n) {
        int places = 0;
        for (const std::string& text : texts)
            if (text.find("\r\n" + marker(n) + "\r\n") != std::string::npos)
                ++places;
        EXPECT_LE(places, 1) << "posting " << n;
    }
    EXPECT_EQ(left.size(), filesIn(pending(), ".MSF").size());
}

} // namespace
