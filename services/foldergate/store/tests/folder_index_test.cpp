// Folder index files: layout, UIDs, growth, upgrades, rebuilds and kill -9.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "services/foldergate/store/folder_index.h"
#include "services/foldergate/store/index_image.h"
#include "services/foldergate/store/store_files.h"
#include "services/foldergate/store/tests/store_fixture.h"
#include "testkit/other_user.h"

using namespace foldergate;
using storetest::g_now;

namespace {

// Tests the folder index from both sides: through the mapping that AcquireFolderIndex shares among
// a folder's users, and through the file on disk as readIndex prints it, one line for the header
// and one for each entry, which this helper splits into words. Most tests make a folder, acquire
// its index, change something, release it and look again. The release matters, because a folder
// still held would be handed back from memory and its file not read anew. Time comes from g_now,
// which tests move by hand, and the crash and race tests fork real processes.
std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

class FolderIndex : public storetest::StoreTest {
  protected:
    // The directory descriptor is closed right after the call, so an index must work without the
    // caller's descriptor. Each successful acquire needs its own ReleaseFolderIndex. A failure is
    // reported here but does not stop the test, hence the callers' own null checks.
    OpenFolder* acquire(const std::string& path, bool create = true) {
        int fd = openDir(path);
        DWORD error = 0;
        bool created = false;
        OpenFolder* folder = AcquireFolderIndex(fd, path, create, &error, &created);
        close(fd);
        EXPECT_NE(nullptr, folder) << error;
        return folder;
    }
    // Names run from B000000001.MSG upwards; a caller that adds more passes first so that no name
    // comes twice. A failed ASSERT leaves this helper, not the test that called it.
    void addNamed(OpenFolder* folder, int count, int first = 1) {
        for (int i = first; i < first + count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "B%09d.MSG", i);
            ASSERT_NE(0, AddIndexEntry(folder, name, FileTimeNow())) << GetLastError();
        }
    }
    // Word 8 of the header line is UIDVALIDITY, taken from the file and not from a mapping.
    uint32_t validityOf(const std::string& path) {
        return static_cast<uint32_t>(std::stoul(fields(readIndex(path)[0])[8]));
    }
};

TEST_F(FolderIndex, ANewIndexHasThePinnedLayoutAndAZeroKeywordFile) {
    std::string inbox = folder();
    DWORD error = 1;
    bool created = false;
    ASSERT_TRUE(CreateFolderIndex(inbox.c_str(), &error, &created));
    EXPECT_TRUE(created);
    EXPECT_EQ(0u, error);
    std::vector<std::string> header = fields(readIndex(inbox)[0]);
    uint32_t validity = UidClockAt(g_now);
    // The 62 is the capacity of one page: (4096 - 352) / 60 = 62.4, rounded down, with 352 the
    // entry offset and 60 the entry size. header[7] stands in both UID places because a new index
    // has NextUid equal to UidValidity.
    std::vector<std::string> expected = {"4096",    "5",       "348", "60",    "8",     "0",  "62",
                                         header[7], header[7], "./",  "*.msg", "*.drt", "352"};
    EXPECT_EQ(expected, header);
    EXPECT_GE(std::stoul(header[8]), validity);
    EXPECT_EQ(std::string(2048, '\0'), mvtest::readFile(inbox + "/keyword.imp"));
    // Creating again succeeds, reports that nothing was made and leaves the header as it was.
    ASSERT_TRUE(CreateFolderIndex(inbox.c_str(), &error, &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(expected, fields(readIndex(inbox)[0]));
}

TEST_F(FolderIndex, AdditionsTakeConsecutiveUidsInOneSecondAndGrowByAPage) {
    std::string inbox = folder();
    OpenFolder* index = acquire(inbox);
    ASSERT_NE(nullptr, index);
    FolderIndexHeader* header = IndexHeader(index);
    uint32_t validity = header->UidValidity;
    EXPECT_EQ(validity, header->NextUid);
    // 63 is one more than the first page holds, so the last of these additions makes the file grow
    // while header is in use.
    addNamed(index, 63);
    EXPECT_EQ(header, IndexHeader(index)); // the mapping never moves
    // The 64th entry still takes the consecutive UID validity + 63, which NextUid held before the
    // clock moved. The jump to the new time shows in NextUid after that addition.
    g_now += 100;
    addNamed(index, 1, 64);
    std::vector<std::string> lines = readIndex(inbox);
    std::vector<std::string> top = fields(lines[0]);
    EXPECT_EQ("8192", top[0]);
    EXPECT_EQ("64", top[5]);
    // Two pages hold (8192 - 352) / 60 = 130 entries, rounded down.
    EXPECT_EQ("130", top[6]);
    EXPECT_EQ(std::to_string(UidClockAt(g_now)), top[7]); // NextUid: the clock again
    ASSERT_EQ(65u, lines.size());
    for (int i = 0; i < 64; ++i) {
        std::vector<std::string> entry = fields(lines[1 + i]);
        EXPECT_EQ(std::to_string(validity + i), entry[0]); // the first UID is UIDVALIDITY
        EXPECT_EQ("32", entry[1]);                         // \Recent
    }
    EXPECT_EQ(validity + 40, FindEntryByUid(index, validity + 40)->Uid);
    // Sequence numbers count from 1, so the UID 40 above the first has sequence number 41; 0 and
    // 65 lie outside the 64 entries.
    EXPECT_EQ(41, SequenceOfEntry(header, FindEntryByUid(index, validity + 40)));
    EXPECT_EQ(nullptr, FindEntryByUid(index, validity - 1));
    EXPECT_EQ(nullptr, FindEntryByUid(index, validity + 64));
    EXPECT_EQ(nullptr, EntryBySequence(header, 0));
    EXPECT_EQ(nullptr, EntryBySequence(header, 65));

    // A name that would be cut, or is no plain file name, gets no entry.
    EXPECT_EQ(0, AddIndexEntry(index, "B0000000000000000000001.MSG", 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), GetLastError());
    EXPECT_EQ(0, AddIndexEntry(index, "../x.MSG", 0));
    EXPECT_EQ(64, header->MessageCount);

    // A second user of the folder shares the one mapping.
    OpenFolder* again = acquire(inbox, false);
    // The same pointer comes back for the same folder, yet each acquire counts as a user: the
    // folder closes after the second release, not the first.
    EXPECT_EQ(index, again);
    EXPECT_EQ(1u, OpenFolderCount());
    ReleaseFolderIndex(again);
    ReleaseFolderIndex(index);
    EXPECT_EQ(0u, OpenFolderCount());
}

TEST_F(FolderIndex, UidValidityRisesWhenAFolderIsMadeAgainSoonOrAfterTheClockWentBack) {
    std::string inbox = folder();
    ASSERT_TRUE(CreateFolderIndex(inbox.c_str(), nullptr, nullptr));
    uint32_t first = validityOf(inbox);
    // With the index gone and g_now unchanged, neither the old file nor a later clock can supply
    // the greater value. Clients that cached UIDs rely on it to notice that the folder is a new
    // one.
    unlink((inbox + "/folder.imp").c_str());
    ASSERT_TRUE(CreateFolderIndex(inbox.c_str(), nullptr, nullptr)); // the same second
    uint32_t second = validityOf(inbox);
    EXPECT_GT(second, first);
    unlink((inbox + "/folder.imp").c_str());
    g_now -= 86400; // the clock was set back a day
    ASSERT_TRUE(CreateFolderIndex(inbox.c_str(), nullptr, nullptr));
    uint32_t third = validityOf(inbox);
    EXPECT_GT(third, second);
    // An empty file counts as missing: a new index, a new UIDVALIDITY.
    mvtest::writeFile(inbox + "/folder.imp", "");
    OpenFolder* index = acquire(inbox, false);
    ASSERT_NE(nullptr, index);
    EXPECT_GT(IndexHeader(index)->UidValidity, third);
    ReleaseFolderIndex(index);
}

// Writes an index of an old version with two entries, UIDs 100 and 105.
constexpr const char* kOldWriter = R"(
import struct, sys
path, version, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def put(buf, off, fmt, *v): struct.pack_into(fmt, buf, off, *v)
def text(buf, off, s): buf[off:off + len(s)] = s.encode()
entries = [(100, 0x08, 'B000000001.MSG', bytes([1, 0, 0, 0, 0, 0, 0, 0x80]), 7, 8, 9),
           (105, 0x05, 'B000000002.MSG', bytes([0, 2, 0, 0, 0, 0, 0, 0]), 0, 0, 0)]
if version == 1:
    eo, es = 332, 44
else:
    eo, es = 352, (56 if version < 4 else 60)
buf = bytearray(4096)
put(buf, 0, '<IIIH', version, 348, es, 0x0001)
put(buf, 16, '<iiII', 2, (4096 - eo) // es, 106, 99)
text(buf, 32, folder + '/' if version == 2 else './')
if version == 1:
    text(buf, 293, '*.msg'); text(buf, 309, '*.drt'); put(buf, 328, '<I', eo)
else:
    text(buf, 293, '*.msg'); text(buf, 318, '*.drt'); put(buf, 344, '<I', eo)
for i, (uid, fl, name, kw, a, b, c) in enumerate(entries):
    o = eo + es * i
    put(buf, o, '<IHxxII', uid, fl, a, b)
    if version == 1:
        put(buf, o + 16, '<I', c); text(buf, o + 20, name); buf[o + 36:o + 44] = kw
    elif version < 4:
        put(buf, o + 16, '<I', c); text(buf, o + 20, name); buf[o + 45:o + 53] = kw
    else:
        put(buf, o + 16, '<Q', 123456789); text(buf, o + 24, name); buf[o + 49:o + 57] = kw
open(path, 'wb').write(buf)
)";

TEST_F(FolderIndex, OldVersionsAreUpgradedKeepingUidsFlagsKeywordsAndUidValidity) {
    for (int version = 1; version <= 4; ++version) {
        SCOPED_TRACE(version);
        std::string path = folder("v" + std::to_string(version));
        // Just the first entry gets a message file, so the loop covers both an entry whose date
        // can be read from its file and one whose file is missing.
        mvtest::writeFile(path + "/B000000001.MSG", "Subject: x\r\n\r\nbody\r\n");
        python(kOldWriter, {path + "/folder.imp", std::to_string(version), path});
        OpenFolder* index = acquire(path, false);
        ASSERT_NE(nullptr, index);
        ReleaseFolderIndex(index);
        std::vector<std::string> lines = readIndex(path);
        ASSERT_EQ(3u, lines.size());
        std::vector<std::string> top = fields(lines[0]);
        // The 106 and 99 are the NextUid and UIDVALIDITY the script wrote, and must survive. Its
        // flag word 1 comes back as 9, that is 1 with the 8 a new index has. Size, entry size,
        // capacity and entry offset take the current layout whatever the old version had.
        std::vector<std::string> head = {"4096", "5",  "348", "60",    "9",     "2",  "62",
                                         "106",  "99", "./",  "*.msg", "*.drt", "352"};
        EXPECT_EQ(head, top);
        std::vector<std::string> first = fields(lines[1]);
        std::vector<std::string> second = fields(lines[2]);
        EXPECT_EQ("100", first[0]);
        EXPECT_EQ("8", first[1]);
        EXPECT_EQ("B000000001.MSG", first[2]);
        // The script puts these keyword bytes at offset 36, 45 or 49 of an entry, depending on the
        // version, so equal text here shows that each old layout was read at its own place.
        EXPECT_EQ("0100000000000080", first[3]);
        int dirFd = openDir(path);
        // The date is the message file's birth time in each version, even for version 4, where the
        // script stored 123456789 in the entry.
        EXPECT_EQ(std::to_string(*MessageFileTimeAt(dirFd, "B000000001.MSG", true)), first[4]);
        close(dirFd);
        EXPECT_EQ("105", second[0]);
        EXPECT_EQ("5", second[1]);
        EXPECT_EQ("0002000000000000", second[3]);
        // The message file of the second is gone: version 4 keeps its date.
        if (version == 4)
            EXPECT_EQ("123456789", second[4]);
        else
            EXPECT_GT(std::stoull(second[4]), 116444736000000000ull);
    }
}

TEST_F(FolderIndex, DamagedIndexesAreRebuiltEmptyWithAGreaterUidValidity) {
    struct Damage {
        const char* what;
        size_t offset;
        std::string bytes;
    };
    // Gives the four bytes as they lie in memory, which is how the mapped header holds its
    // numbers.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
    // Each row spoils one thing in an index that is otherwise good. The 261 letters fill the
    // directory field from offset 32 up to the pattern at 293, and the 25 letters fill the name
    // field, so neither keeps a NUL. Strings with an inner NUL give their length, or the NUL would
    // be lost. The UID row sets the second entry's UID to 1, below the first.
    const Damage damages[] = {
        {"unknown version", 0, u32(9)},
        {"version 0", 0, u32(0)},
        {"entry size", 8, u32(56)},
        {"count beyond capacity", 16, u32(200)},
        {"negative count", 16, u32(0xFFFFFFFF)},
        {"entry offset", 344, u32(400)},
        {"message directory", 32, std::string("/etc/\0", 6)},
        {"unterminated directory", 32, std::string(261, 'a')},
        {"pattern", 293, std::string("*\0", 2)},
        {"uids descending", 352 + 60, u32(1)},
        {"unterminated name", 352 + 24, std::string(25, 'a')},
        {"unsafe name", 352 + 24, std::string("..\0", 3)},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        // The row's position names the folder, d0, d1 and so on, so no case inherits the index of
        // another.
        std::string path = folder(std::string("d") + std::to_string(&damage - damages));
        OpenFolder* index = acquire(path);
        ASSERT_NE(nullptr, index);
        addNamed(index, 2);
        uint32_t before = IndexHeader(index)->UidValidity;
        // The index must be released before the file is damaged; while it is held, the next
        // acquire would return the open mapping without checking the file.
        ReleaseFolderIndex(index);
        int fd = open((path + "/folder.imp").c_str(), O_WRONLY);
        ASSERT_EQ(static_cast<ssize_t>(damage.bytes.size()),
                  pwrite(fd, damage.bytes.data(), damage.bytes.size(),
                         static_cast<off_t>(damage.offset)));
        close(fd);
        index = acquire(path, false);
        ASSERT_NE(nullptr, index);
        EXPECT_EQ(0, IndexHeader(index)->MessageCount);
        // A rebuild loses the entries, so the UIDs that clients remember must lose their meaning
        // too; the greater UIDVALIDITY tells them.
        EXPECT_GT(IndexHeader(index)->UidValidity, before);
        ReleaseFolderIndex(index);
        EXPECT_EQ("5", fields(readIndex(path)[0])[1]);
    }
    // A file cut inside its header is rebuilt too.
    std::string path = folder("short");
    // 100 bytes end well before the entry offset 352, so the header cannot be read whole.
    mvtest::writeFile(path + "/folder.imp", std::string(100, '\x05'));
    OpenFolder* index = acquire(path, false);
    ASSERT_NE(nullptr, index);
    EXPECT_EQ(62, IndexHeader(index)->Capacity);
    ReleaseFolderIndex(index);
}

TEST_F(FolderIndex, ANextUidNotAboveTheLastUidIsRaisedAndTheEntriesKept) {
    std::string path = folder();
    OpenFolder* index = acquire(path);
    addNamed(index, 3);
    uint32_t last = EntryBySequence(IndexHeader(index), 3)->Uid;
    // Left like this, the next message would get a UID that an entry already has. The fault can be
    // mended from the last entry, so the index is corrected and not rebuilt: NextUid becomes last
    // + 1 and the three entries stay.
    IndexHeader(index)->NextUid = last - 1;
    ReleaseFolderIndex(index);
    index = acquire(path, false);
    EXPECT_EQ(3, IndexHeader(index)->MessageCount);
    EXPECT_EQ(last + 1, IndexHeader(index)->NextUid);
    ReleaseFolderIndex(index);
}

TEST_F(FolderIndex, ARewriteDropsEntriesAndKeepsTheHeaderAndTheMapping) {
    std::string path = folder();
    OpenFolder* index = acquire(path);
    // 70 entries need a second page, which sets up the check that a rewrite does not shrink the
    // file. The UIDs are consecutive, so 35 of them are even whichever kind comes first.
    addNamed(index, 70);
    FolderIndexHeader* header = IndexHeader(index);
    uint32_t validity = header->UidValidity;
    uint32_t next = header->NextUid;
    EntryBySequence(header, 2)->Flags = kFlagSeen;
    ASSERT_TRUE(
        RewriteFolderIndex(index, [](const FolderIndexEntry& e) { return e.Uid % 2 == 0; }));
    EXPECT_EQ(header, IndexHeader(index));
    EXPECT_EQ(35, header->MessageCount);
    EXPECT_EQ(validity, header->UidValidity);
    // NextUid must not fall back to the last kept UID, or the UID of a dropped message could be
    // given to a new one.
    EXPECT_EQ(next, header->NextUid);
    EXPECT_EQ(130, header->Capacity);
    for (int32_t n = 1; n <= 35; ++n)
        EXPECT_EQ(0u, EntryBySequence(header, n)->Uid % 2);
    std::vector<std::string> lines = readIndex(path);
    // The 35 entries left would fit the 62 places of one page, but the file keeps both pages and
    // the capacity of 130.
    EXPECT_EQ("8192", fields(lines[0])[0]);
    EXPECT_EQ(36u, lines.size());
    ReleaseFolderIndex(index);
}

// CHECK's sync is skipped only when no write into the mappings came since
// the last one; every way of writing must count.
TEST_F(FolderIndex, ASyncIsSkippedOnlyWithNoWriteSinceTheLastOne) {
    std::string path = folder();
    OpenFolder* index = acquire(path);
    ASSERT_NE(nullptr, index);
    // Flushes once and returns how many real syncs that took: 1 when something was written since
    // the last flush, 0 when the sync was skipped.
    auto syncs = [&] {
        uint64_t before = FolderIndexSyncCount();
        EXPECT_TRUE(FlushFolderIndex(index));
        return FolderIndexSyncCount() - before;
    };
    EXPECT_EQ(1u, syncs()); // what the files held when opened
    EXPECT_EQ(0u, syncs());
    addNamed(index, 1);
    EXPECT_EQ(1u, syncs());
    EXPECT_EQ(0u, syncs());
    addNamed(index, 70, 2); // grows past the first page
    EXPECT_EQ(1u, syncs());
    ASSERT_TRUE(RewriteFolderIndex(index, [](const FolderIndexEntry& e) { return e.Uid % 2; }));
    EXPECT_EQ(1u, syncs());
    // This write goes straight through the mapping with no store function involved, so the code
    // that makes it reports it with NoteMappedWrite before the flush.
    EntryBySequence(IndexHeader(index), 1)->Flags = kFlagSeen;
    NoteMappedWrite(index);
    EXPECT_EQ(1u, syncs());
    EXPECT_EQ(0u, syncs());
    ReleaseFolderIndex(index);
}

TEST_F(FolderIndex, ADeletedFolderGoesWithItsLastUserOnly) {
    std::string path = folder("Old");
    mvtest::writeFile(path + "/B000000001.MSG", "x");
    mvtest::writeFile(path + "/B000000001.stc", "x");
    mvtest::writeFile(path + "/notes.txt", "x");
    OpenFolder* first = acquire(path);
    OpenFolder* second = acquire(path);
    ASSERT_EQ(first, second);
    // Both pointers name one object, so marking it through the first marks it for the second as
    // well. The files stay until the last release.
    first->DeletePending = true;
    ReleaseFolderIndex(first);
    EXPECT_EQ("x", mvtest::readFile(path + "/B000000001.MSG"));
    // A file the folder does not own keeps the directory.
    ReleaseFolderIndex(second);
    EXPECT_EQ(0u, OpenFolderCount());
    EXPECT_EQ("", mvtest::readFile(path + "/B000000001.MSG"));
    EXPECT_EQ("", mvtest::readFile(path + "/folder.imp"));
    EXPECT_EQ("x", mvtest::readFile(path + "/notes.txt"));
    ASSERT_EQ(0, unlink((path + "/notes.txt").c_str()));
    OpenFolder* again = acquire(path);
    again->DeletePending = true;
    // The directory now holds just what the folder owns, so it goes as well. A directory must be
    // empty to be removed, so the failing stat also shows that the .stc file is gone.
    ReleaseFolderIndex(again);
    struct stat st {};
    EXPECT_NE(0, stat(path.c_str(), &st));
}

TEST_F(FolderIndex, AKillDuringAdditionsLeavesAnIndexThatOpensWithAscendingUids) {
    std::string path = folder();
    ASSERT_TRUE(CreateFolderIndex(path.c_str(), nullptr, nullptr));
    uint32_t validity = validityOf(path);
    // 40 entries fit the first page and 150 exceed the 130 of two pages, so the kills fall on
    // indexes of different sizes. The count carries over, as each child adds to the same index.
    int stops[] = {40, 150, 300};
    for (int stop : stops) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = openDir(path);
            OpenFolder* index = AcquireFolderIndex(fd, path, false, nullptr, nullptr);
            // The limit is far above the highest stop, so the child should still be adding when
            // the signal comes. The stop in each name keeps the children's names apart.
            for (int i = 0; index != nullptr && i < 100000; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "C%d-%d.MSG", stop, i);
                if (AddIndexEntry(index, name, 0) == 0)
                    break;
            }
            // _exit keeps the child from running the test program's own cleanup and the rest of
            // its tests.
            _exit(0);
        }
        int fd = open((path + "/folder.imp").c_str(), O_RDONLY);
        int32_t count = 0;
        // The parent watches the message count at offset 16 of the file, where the child's writes
        // to the shared mapping show up. The loop ends after 20000 tries, so a child that makes no
        // progress cannot hang the test.
        for (int i = 0; i < 20000 && count < stop; ++i) {
            pread(fd, &count, sizeof count, 16);
            if (count < stop)
                usleep(100);
        }
        close(fd);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    OpenFolder* index = acquire(path, false);
    ASSERT_NE(nullptr, index);
    FolderIndexHeader* header = IndexHeader(index);
    EXPECT_EQ(validity, header->UidValidity); // opened as it was, not rebuilt
    EXPECT_GE(header->MessageCount, 300);
    // Ascending UIDs mean that no kill left a half-made entry within the count or a UID given
    // twice.
    for (int32_t n = 2; n <= header->MessageCount; ++n)
        ASSERT_GT(EntryBySequence(header, n)->Uid, EntryBySequence(header, n - 1)->Uid);
    EXPECT_GT(header->NextUid, EntryBySequence(header, header->MessageCount)->Uid);
    ReleaseFolderIndex(index);
}

TEST_F(FolderIndex, RacingCreatorsInSeveralProcessesMakeOneIndex) {
    std::string path = folder();
    std::vector<pid_t> children;
    // Processes and not threads, so no lock held in one process's memory can decide who creates
    // the index.
    for (int i = 0; i < 8; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool created = false;
            BOOL ok = CreateFolderIndex(path.c_str(), nullptr, &created);
            // The exit status is 2 for failure, 1 for the maker and 0 for one who found the index
            // there. With 2 ruled out below, the sum of the statuses is the number of makers.
            _exit(!ok ? 2 : created ? 1 : 0);
        }
        children.push_back(child);
    }
    int made = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(2, WEXITSTATUS(status));
        made += WEXITSTATUS(status);
    }
    EXPECT_EQ(1, made);
    EXPECT_EQ("4096", fields(readIndex(path)[0])[0]);
    std::string listing = mvtest::readFilesStartingWith(path, "folder.imp.");
    EXPECT_EQ("", listing); // no temporary file left behind
}

// The index and keyword files are mapped shared: the folder's owner replaces
// one with a copy of his own (which he could cut under the mapping, SIGBUS
// for every session) or a link to one. Only the service's own file is
// mapped; any other is replaced, and its owner cannot cut that one.
TEST_F(FolderIndex, AnIndexFileTheFolderOwnerPlantedIsNeverMapped) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    std::string path = folder("Owned");
    // Creates both files as the service's own before the directory changes hands.
    ReleaseFolderIndex(acquire(path));
    ASSERT_EQ(0, chown(path.c_str(), mvtest::kOtherUser, mvtest::kOtherUser));
    for (const char* name : {"folder.imp", "keyword.imp"}) {
        SCOPED_TRACE(name);
        // The planted copy has the same bytes as the real file, so its content cannot give it
        // away; its owner can.
        std::string bytes = mvtest::readFile(path + "/" + name);
        ASSERT_TRUE(mvtest::asOtherUserIn(path, [&] {
            int fd = open("mine", O_WRONLY | O_CREAT | O_EXCL, 0600);
            bool ok = fd >= 0 &&
                      write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            close(fd);
            // As owner of the directory the other user may rename over a file he cannot write,
            // which is how his copy takes the name.
            return ok && rename("mine", name) == 0;
        }));
        OpenFolder* index = acquire(path);
        ASSERT_NE(nullptr, index);
        struct stat st {};
        ASSERT_EQ(0, stat((path + "/" + name).c_str(), &st));
        EXPECT_EQ(geteuid(), st.st_uid) << "the planted file was kept";
        // Truncating by name fails for him now, so he cannot shorten the file under the service's
        // mapping.
        EXPECT_FALSE(mvtest::asOtherUserIn(path, [&] { return truncate(name, 0) == 0; }));
        EXPECT_EQ(0, IndexHeader(index)->MessageCount);
        ReleaseFolderIndex(index);
    }
}

} // namespace
