// scripts/deps against a fake apt-get and dpkg-query that record what they
// are asked for, in a private mount namespace whose /usr/sbin and /etc/pam.d
// are scratch folders: scripts/run asks only for what building and running
// need; while apt-get installs, policy-rc.d denies every start and the
// earlier policy comes back after; the units and init scripts of the new
// packages are disabled, those of an upgraded one are not; an install that
// would remove a package installs nothing and says which and why.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace {

const char* const kFakes[][2] = {
    // Simulations list each package as new (or, named in FAKE_UPGRADE, as
    // upgraded) and remove exim4-daemon-light for one named in FAKE_REMOVES;
    // the install records what policy-rc.d answers for a start.
    {"apt-get", R"SH(#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
[ "$1" = -s ] || [ "$1" = update ] || {
    /usr/sbin/policy-rc.d lighttpd start
    echo "policy $?" >>"$FAKE_LOG"
    exit 0
}
[ "$1" = -s ] || exit 0
for p in "$@"; do
    case "$p" in -* | install) continue ;; esac
    case " $FAKE_REMOVES " in *" $p "*) echo "Remv exim4-daemon-light [4.96-15]" ;; esac
    case " $FAKE_UPGRADE " in
    *" $p "*) echo "Inst $p [1.0] (1.1 Debian:12 [amd64])" ;;
    *) echo "Inst $p (1.1 Debian:12 [amd64])" ;;
    esac
done
)SH"},
    // Nothing is installed; lighttpd ships a unit and an init script, curl
    // (an upgrade) a unit of its own.
    {"dpkg-query", R"SH(#!/bin/sh
[ "$1" = -L ] || exit 1
shift
for p in "$@"; do
    case "$p" in
    lighttpd) printf '%s\n' /etc/init.d/lighttpd /lib/systemd/system/lighttpd.service \
        /lib/systemd/system/lighttpd@.service /usr/sbin/lighttpd ;;
    curl) printf '%s\n' /lib/systemd/system/curl-fake.service ;;
    esac
done
)SH"},
    {"systemctl", "#!/bin/sh\necho \"systemctl $*\" >>\"$FAKE_LOG\"\n"},
    {"update-rc.d", "#!/bin/sh\necho \"update-rc.d $*\" >>\"$FAKE_LOG\"\n"},
    {"deb-systemd-helper", "#!/bin/sh\necho \"deb-systemd-helper $*\" >>\"$FAKE_LOG\"\n"},
    {"debconf-set-selections", "#!/bin/sh\necho \"debconf $(cat)\" >>\"$FAKE_LOG\"\n"},
    {"sudo", "#!/bin/sh\nexec \"$@\"\n"},
    // scripts/run goes no further than its build.
    {"cmake", "#!/bin/sh\n[ \"$1\" = --build ] && exit 1\nexit 0\n"},
};

const char* const kAdminPolicy = "#!/bin/sh\n# the administrator's\nexit 0\n";

struct Outcome {
    int status = -1;
    std::string err, log, policy;
    bool savedLeft = true;
    std::vector<std::string> installed; // the words of the apt-get install line
};

// Runs command (a script of the clone) with the fakes first on PATH, in a
// private mount namespace; /usr/sbin holds only the administrator's
// policy-rc.d. An empty status of -2: no namespace to be had here.
Outcome inFakeSystem(const std::vector<std::string>& command,
                     const std::vector<std::string>& extraEnv) {
    Outcome outcome;
    const std::string dir = mvtest::makeTempDir();
    const std::string fakes = dir + "/fakes", sbin = dir + "/sbin", pamd = dir + "/pam.d";
    const std::string clone = dir + "/clone", log = dir + "/log";
    for (const std::string& d : {fakes, sbin, pamd, clone, clone + "/scripts", clone + "/share",
                                 clone + "/share/mervane", clone + "/share/mervane/pam.d"})
        EXPECT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    for (const auto& fake : kFakes) {
        mvtest::writeFile(fakes + "/" + fake[0], fake[1]);
        chmod((fakes + "/" + fake[0]).c_str(), 0755);
    }
    for (const char* script : {"run", "deps"}) {
        mvtest::writeFile(clone + "/scripts/" + script,
                          mvtest::readFile(std::string(MERVANE_SOURCE_DIR) + "/scripts/" + script));
        chmod((clone + "/scripts/" + script).c_str(), 0755);
    }
    mvtest::writeFile(clone + "/share/mervane/pam.d/mervane", "auth required pam_unix.so\n");
    mvtest::writeFile(sbin + "/policy-rc.d", kAdminPolicy);
    chmod((sbin + "/policy-rc.d").c_str(), 0755);
    mvtest::writeFile(log, "");

    std::vector<std::string> args = {
        "/usr/bin/env",
        "-i",
        "PATH=" + fakes + ":/usr/local/bin:/usr/bin:/bin",
        "HOME=" + dir,
        "FAKE_LOG=" + log,
        "MERVANE_ROOT=" + dir + "/var",
    };
    args.insert(args.end(), extraEnv.begin(), extraEnv.end());
    const std::vector<std::string> prefix = {
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount --bind \"$1\" /usr/sbin && mount --bind \"$2\" /etc/pam.d || exit 222\n"
        "shift 2; cd \"$0\" && exec \"$@\"",
        clone,
        sbin,
        pamd};
    args.insert(args.end(), prefix.begin(), prefix.end());
    args.insert(args.end(), command.begin(), command.end());
    std::string out;
    outcome.status = mvtest::runProgramWithin(args, 60000, &out, &outcome.err);
    if (outcome.status == 222) {
        outcome.status = -2;
    } else {
        outcome.log = mvtest::readFile(log);
        outcome.policy = mvtest::readFile(sbin + "/policy-rc.d");
        outcome.savedLeft = access((sbin + "/policy-rc.d.mervane-saved").c_str(), F_OK) == 0;
        std::istringstream lines(outcome.log);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("apt-get install ", 0) == 0) {
                std::istringstream words(line.substr(16));
                for (std::string word; words >> word;)
                    if (word[0] != '-')
                        outcome.installed.push_back(word);
            }
    }
    mvtest::removeTree(dir);
    return outcome;
}

bool has(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// What scripts/run asks for: building and running, no server of the tests,
// and nothing of it starts or stays enabled.
TEST(ScriptsDeps, RunInstallsWhatRunningNeedsAndStartsNoService) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    Outcome o = inFakeSystem({"/bin/bash", "scripts/run"}, {"FAKE_UPGRADE=curl"});
    if (o.status == -2)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_NE(o.status, 0) << "the fake build fails";
    for (const char* wanted : {"cmake", "ninja-build", "lighttpd", "qt6-base-dev", "libfcgi-dev"})
        EXPECT_TRUE(has(o.installed, wanted)) << wanted << "\n" << o.log;
    for (const char* testsOnly :
         {"postfix", "postgresql", "odbc-postgresql", "freeradius", "openssh-server",
          "avahi-daemon", "dbus", "chromium", "python3-selenium", "libgtest-dev", "fetchmail"})
        EXPECT_FALSE(has(o.installed, testsOnly)) << testsOnly << "\n" << o.log;
    EXPECT_NE(o.log.find("policy 101"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("systemctl disable --quiet lighttpd.service"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("update-rc.d lighttpd disable"), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("lighttpd@"), std::string::npos) << "a template unit\n" << o.log;
    EXPECT_EQ(o.log.find("curl-fake"), std::string::npos) << "an upgraded package\n" << o.log;
    EXPECT_EQ(o.policy, kAdminPolicy);
    EXPECT_FALSE(o.savedLeft);
}

// The tests' packages come with --test; an install that would remove a
// package stops before anything is installed and names both.
TEST(ScriptsDeps, TestSetAddsTheServersAndNothingIsEverRemoved) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    struct Case {
        const char* removes;
        bool installs;
    };
    for (const Case& c : {Case{"", true}, Case{"postfix", false}}) {
        Outcome o = inFakeSystem({"/bin/bash", "scripts/deps", "--test"},
                                 {std::string("FAKE_REMOVES=") + c.removes});
        if (o.status == -2)
            GTEST_SKIP() << "no private mount namespace here";
        SCOPED_TRACE(c.removes);
        EXPECT_EQ(o.policy, kAdminPolicy);
        EXPECT_FALSE(o.savedLeft);
        if (c.installs) {
            EXPECT_EQ(o.status, 0) << o.err;
            for (const char* wanted : {"cmake", "lighttpd", "postfix", "freeradius", "chromium"})
                EXPECT_TRUE(has(o.installed, wanted)) << wanted << "\n" << o.log;
            EXPECT_NE(o.log.find("debconf postfix postfix/main_mailer_type select No "
                                 "configuration"),
                      std::string::npos)
                << o.log;
        } else {
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_TRUE(o.installed.empty()) << o.log;
            EXPECT_EQ(o.log.find("debconf"), std::string::npos) << o.log;
            EXPECT_NE(o.err.find("scripts/deps: installing postfix would remove "
                                 "exim4-daemon-light; nothing was installed."),
                      std::string::npos)
                << o.err;
            EXPECT_NE(o.err.find("install postfix yourself"), std::string::npos) << o.err;
        }
    }
}

} // namespace
