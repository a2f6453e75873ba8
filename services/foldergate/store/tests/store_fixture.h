// store_fixture.h - a private folder for the folder store's tests, a fixed
// UID clock, and a python reader of folder.imp (tests only).
#ifndef MERVANE_FOLDERGATE_STORE_TESTS_FIXTURE_H
#define MERVANE_FOLDERGATE_STORE_TESTS_FIXTURE_H

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "services/foldergate/store/uid_clock.h"

namespace storetest {

// The clock the store reads: tests move it by hand.
inline time_t g_now = 1700000000;
inline time_t fixedClock() {
    return g_now;
}

// Prints folder.imp as python's struct reads it: one line for the header
// (size version headersize entrysize flags count capacity nextuid validity
// msgdir msgpattern extrapattern entryoffset), then one per entry in use
// (uid flags name keywords-hex date).
constexpr const char* kIndexReader = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
v, hs, es, hf = struct.unpack_from('<IIIH', data, 0)
count, cap, nxt, val = struct.unpack_from('<iiII', data, 16)
s = lambda off, n: data[off:off + n].split(b'\0')[0].decode()
eo, = struct.unpack_from('<I', data, 344)
print(len(data), v, hs, es, hf, count, cap, nxt, val, s(32, 261), s(293, 25), s(318, 25), eo)
for i in range(count):
    o = eo + 60 * i
    uid, fl = struct.unpack_from('<IH', data, o)
    date, = struct.unpack_from('<Q', data, o + 16)
    print(uid, fl, s(o + 24, 25), data[o + 49:o + 57].hex(), date)
)";

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = mvtest::makeTempDir();
        g_now = 1700000000;
        foldergate::SetUidClockSource(fixedClock);
        foldergate::SetUidValidityServer(nullptr);
    }
    void TearDown() override {
        foldergate::SetUidClockSource(nullptr);
        mvtest::removeTree(dir_);
    }
    std::string folder(const std::string& name = "INBOX") {
        std::string path = dir_ + "/" + name;
        mkdir(path.c_str(), 0700);
        return path;
    }
    int openDir(const std::string& path) {
        return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    std::string python(const std::string& script, std::vector<std::string> args) {
        std::string path = dir_ + "/script.py";
        mvtest::writeFile(path, script);
        args.insert(args.begin(), {"/usr/bin/python3", path});
        std::string out, err;
        EXPECT_EQ(0, mvtest::runProgramWithin(args, 60000, &out, &err)) << err;
        return out;
    }
    // The reader's lines for a folder's index.
    std::vector<std::string> readIndex(const std::string& folderPath) {
        std::string out = python(kIndexReader, {folderPath + "/folder.imp"});
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < out.size()) {
            size_t lf = out.find('\n', start);
            lines.push_back(out.substr(start, lf - start));
            start = lf + 1;
        }
        return lines;
    }
    std::string dir_;
};

} // namespace storetest

#endif
