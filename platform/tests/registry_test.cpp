// The hive's semantics: names, order, raw typed values, buffers, errors and transactions.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/testkit.h"

namespace {

using Bytes = std::string;
using Names = std::vector<std::string>;

// Longer than the hive's busy wait (2 s), after which a blocked write goes
// through the hive's own retries.
constexpr auto kPastBusyWait = std::chrono::milliseconds(2500);

// The bytes go in with their exact size, so the caller decides whether a NUL is stored:
// Bytes("abc", 3) writes three bytes and no terminator.
LONG set(HKEY key, const char* name, DWORD type, const Bytes& data) {
    return RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                         static_cast<DWORD>(data.size()));
}

// Returns the code instead of asserting, so forked children and worker threads can use it too and
// report a failure in their own way.
LONG setDword(HKEY key, const char* name, DWORD v) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}

// The answer to asking only for a value's size: whether it is there.
LONG probe(HKEY key, const char* name) {
    // With no data buffer there is nothing to overflow, so a value that is there answers
    // ERROR_SUCCESS whatever its length.
    DWORD size = 0;
    return RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size);
}

// The value's type and bytes, or the error.
LONG get(HKEY key, const char* name, DWORD* type, Bytes* data) {
    // The first call learns the size and the second fetches the bytes. A missing value or deleted
    // key returns from the first call, with data left as the caller had it.
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key, name, nullptr, type, nullptr, &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The string must have its full length before the second call, which writes straight into its
    // storage. An empty value makes this an empty string.
    data->assign(size, '\0');
    return RegQueryValueEx(key, name, nullptr, type, reinterpret_cast<BYTE*>(data->data()), &size);
}

// The names an enumeration answers index by index, up to ERROR_NO_MORE_ITEMS;
// each length comes back without the NUL.
template <class Enum> Names enumerate(HKEY key, Enum nameAt) {
    Names out;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // Reset on each pass, because the call overwrites len with the length of the name it
        // found; a short name would otherwise shrink the room offered to the next one.
        DWORD len = sizeof name;
        LONG rc = nameAt(key, i, name, &len);
        if (rc != ERROR_SUCCESS) {
            // Any other error fails the test here, but the names read so far are still returned,
            // so the caller's comparison shows how far the walk got.
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
            return out;
        }
        EXPECT_EQ(len, std::strlen(name));
        out.emplace_back(name);
    }
}

// Fits RegEnumKeyEx to the four arguments enumerate passes; the outputs after the name length are
// declined with null.
Names subkeys(HKEY key) {
    return enumerate(key, [](HKEY k, DWORD i, char* name, DWORD* len) {
        return RegEnumKeyEx(k, i, name, len, nullptr, nullptr, nullptr, nullptr);
    });
}

// The same walk over the key's values, asking for names only, so the size of a value's data cannot
// end it early.
Names values(HKEY key) {
    return enumerate(key, [](HKEY k, DWORD i, char* name, DWORD* len) {
        return RegEnumValue(k, i, name, len, nullptr, nullptr, nullptr, nullptr);
    });
}

// Gives each test a temporary root of its own with one empty key in it. googletest builds a new
// fixture object per test, which is why tests can compare whole lists of names against key_
// without clearing anything first.
class Hive : public ::testing::Test {
  protected:
    // A failed assertion here makes googletest skip the test body, so no test runs with key_
    // unset.
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Tellane\\Mervane", 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override { RegCloseKey(key_); }

    // Creates the components of the path that are missing, or opens the key if it exists, and
    // hands over a handle the caller must close. It uses EXPECT because a fatal assertion cannot
    // be used in a function that returns a value; after a failure the test goes on with whatever
    // handle came back.
    HKEY sub(const char* path) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyEx(key_, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        return h;
    }

    // Constructed before SetUp runs and destroyed after TearDown, so the key is created inside the
    // temporary root and closed while that root still exists.
    mvtest::TempRoot root_;
    HKEY key_ = nullptr;
};

// Reaches one key and one value through several spellings. The handles a, b and c must all refer
// to the same key: the 9 written through b is read through c, and each listing shows a single
// entry in its first spelling.
TEST_F(Hive, NamesIgnoreCaseAndKeepTheirs) {
    HKEY a = sub("Domains\\Example.COM");
    DWORD disposition = 0;
    HKEY b = nullptr;
    ASSERT_EQ(RegCreateKeyEx(key_, "DOMAINS\\example.com", 0, nullptr, 0, KEY_READ, nullptr, &b,
                             &disposition),
              ERROR_SUCCESS);
    // The disposition is what tells an open from a create; without it, a second key differing only
    // in case would go unnoticed until the listings below.
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(setDword(a, "MaxSize", 7), ERROR_SUCCESS);
    ASSERT_EQ(setDword(b, "MAXSIZE", 9), ERROR_SUCCESS); // same value, first case kept
    HKEY c = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\TELLANE\\mervane\\domains\\EXAMPLE.com",
                           0, KEY_READ, &c),
              ERROR_SUCCESS);
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(get(c, "maxsize", &type, &data), ERROR_SUCCESS);
    DWORD v = 0;
    std::memcpy(&v, data.data(), 4);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(values(c), Names{"MaxSize"});
    // This must open the existing "Domains". If it made a new key, the listing of key_ below would
    // have two entries.
    HKEY domains = sub("domains");
    EXPECT_EQ(subkeys(domains), Names{"Example.COM"});
    EXPECT_EQ(subkeys(key_), Names{"Domains"});
    for (HKEY h : {a, b, c, domains})
        RegCloseKey(h);
}

TEST_F(Hive, SubkeysInFoldedOrderValuesInCreationOrderAndIndexesShift) {
    // The underscore tells the folding direction: in ASCII it is 0x5F, after "Z" (0x5A) but before
    // "a" (0x61). Folding to upper case therefore sorts it last, while folding to lower case would
    // sort it first.
    for (const char* name : {"beta", "Alpha", "_under", "Gamma", "alpha2", "Zulu"}) {
        HKEY h = sub(name);
        RegCloseKey(h);
    }
    // Upper-case folding puts "_" after the letters.
    EXPECT_EQ(subkeys(key_), (Names{"Alpha", "alpha2", "beta", "Gamma", "Zulu", "_under"}));
    // Indexes are positions in the current order, not fixed numbers: with "beta" gone from index
    // 2, "Gamma" moves down from 3 to 2.
    ASSERT_EQ(RegDeleteKey(key_, "BETA"), ERROR_SUCCESS);
    char name[64];
    DWORD len = sizeof name;
    ASSERT_EQ(RegEnumKeyEx(key_, 2, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Gamma");

    // Created out of alphabetical order, so that a listing sorted by name could not pass for
    // creation order.
    for (const char* v : {"zeta", "Alpha", "mid", "beta"})
        ASSERT_EQ(setDword(key_, v, 1), ERROR_SUCCESS);
    EXPECT_EQ(values(key_), (Names{"zeta", "Alpha", "mid", "beta"}));
    ASSERT_EQ(setDword(key_, "ALPHA", 2), ERROR_SUCCESS); // rewriting keeps the place
    ASSERT_EQ(RegDeleteValue(key_, "Mid"), ERROR_SUCCESS);
    EXPECT_EQ(values(key_), (Names{"zeta", "Alpha", "beta"}));
    ASSERT_EQ(setDword(key_, "mid", 3), ERROR_SUCCESS); // a new value goes last
    EXPECT_EQ(values(key_), (Names{"zeta", "Alpha", "beta", "mid"}));
}

// Walking by index seeks from the last entry read; a change in between (by
// this thread or another) must still give the entry now at that index.
TEST_F(Hive, IndexWalksSeeChangesMadeBetweenSteps) {
    for (const char* name : {"b", "d", "f", "h"}) {
        RegCloseKey(sub(name));
        ASSERT_EQ(setDword(key_, name, 1), ERROR_SUCCESS);
    }
    // Turns a failed call into text, so that one column of the table can hold either a name or an
    // error; "rc 259" is ERROR_NO_MORE_ITEMS.
    auto keyAt = [&](DWORD i) {
        char name[64];
        DWORD len = sizeof name;
        LONG rc = RegEnumKeyEx(key_, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        return rc == ERROR_SUCCESS ? std::string(name) : "rc " + std::to_string(rc);
    };
    auto valueAt = [&](DWORD i) {
        char name[64];
        DWORD len = sizeof name;
        LONG rc = RegEnumValue(key_, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        return rc == ERROR_SUCCESS ? std::string(name) : "rc " + std::to_string(rc);
    };
    // Makes the change on a different thread and joins it, so the change is complete before the
    // next read on this one.
    auto elsewhere = [&](auto change) {
        std::thread other(change);
        other.join();
    };
    // The steps build on each other: each starts from the keys, the values and the walking
    // position the previous one left, so they cannot be reordered or run alone. Keys are expected
    // in folded order and values in creation order, which is why the two columns drift apart.
    struct Step {
        const char* what;
        std::function<void()> change;
        DWORD index;
        const char* key;
        const char* value;
    } steps[] = {
        {"first", [] {}, 0, "b", "b"},
        {"next", [] {}, 1, "d", "d"},
        {"own insert before the cursor", [&] { RegCloseKey(sub("c")); }, 2, "d", "f"},
        {"other thread's insert",
         [&] {
             // Before this step the keys are b c d f h and the values b d f h. The new key sorts
             // first, giving a b c d f h with "d" at 3; the new value goes last, giving b d f h a
             // with "h" at 3.
             elsewhere([&] {
                 RegCloseKey(sub("a"));
                 setDword(key_, "a", 1);
             });
         },
         3, "d", "h"},
        {"next after the change", [] {}, 4, "f", "a"},
        {"own delete behind the cursor",
         [&] {
             // Both lists lose an entry in front of index 4. The keys become a c d f h, so 4 is
             // now "h"; the values become d f h a, so 4 is past the end.
             RegDeleteKey(key_, "b");
             RegDeleteValue(key_, "b");
         },
         4, "h", "rc 259"},
        {"same index twice", [] {}, 4, "h", "rc 259"},
        {"past the end", [] {}, 5, "rc 259", "rc 259"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The key and the value are read at the same index with no change in between, so one step
        // checks both walks against the same state.
        EXPECT_EQ(keyAt(step.index), step.key);
        EXPECT_EQ(valueAt(step.index), step.value);
    }
}

TEST_F(Hive, ValuesKeepTypeAndRawBytes) {
    // The data are built with explicit lengths because many hold NUL bytes that would cut a plain
    // literal short. "List" has an empty string in the middle, "ShortDword" one byte where a DWORD
    // has four, and "Odd type" an arbitrary type number: none of them may be padded, trimmed or
    // refused.
    struct Case {
        const char* name;
        DWORD type;
        Bytes data;
    } cases[] = {
        {"", REG_SZ, Bytes("default\0", 8)},
        {"NoNul", REG_SZ, Bytes("abc", 3)},
        {"Path", REG_EXPAND_SZ, Bytes("%ROOT%\\x\0", 9)},
        {"List", REG_MULTI_SZ, Bytes("a\0\0b\0\0", 6)},
        {"EmptyList", REG_MULTI_SZ, Bytes("\0", 1)},
        {"Dword", REG_DWORD, Bytes("\x05\x00\x00\x00", 4)},
        {"ShortDword", REG_DWORD, Bytes("\x05", 1)},
        {"Bin", REG_BINARY, Bytes("\x00\xff\x00", 3)},
        {"EmptyBin", REG_BINARY, Bytes()},
        {"Q", REG_QWORD, Bytes("\1\2\3\4\5\6\7\x08", 8)},
        {"Odd type", 0x12345678u, Bytes("\x7f\x80", 2)},
        {"back\\slash \"quoted\"\n", REG_SZ, Bytes("x\0", 2)},
        {"Big", REG_BINARY, Bytes(100000, '\xa5')},
    };
    for (const Case& c : cases)
        ASSERT_EQ(set(key_, c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
    // Read back only after all of them are written, so a value that overwrote another would show
    // up here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD type = 0;
        Bytes data;
        ASSERT_EQ(get(key_, c.name, &type, &data), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
    // NULL and "" both name the default value; a value may change type.
    DWORD type = 0;
    Bytes data;
    // The default value was stored under "" and is asked for here with a null name.
    ASSERT_EQ(get(key_, nullptr, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Bytes("default\0", 8));
    // Replaces three bytes of REG_SZ with a DWORD under the same name; the read below uses another
    // case and must see the new type.
    ASSERT_EQ(setDword(key_, "NoNul", 3), ERROR_SUCCESS);
    ASSERT_EQ(get(key_, "nonul", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
}

// Checks what each call answers for a missing, short, exact or unmeasured buffer. Data sizes count
// the stored bytes, including a NUL if there is one, while name lengths leave the NUL out on
// success and include it when the buffer is too small.
TEST_F(Hive, BufferAndLengthProtocol) {
    ASSERT_EQ(set(key_, "Text", REG_SZ, Bytes("hello\0", 6)), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // Size only.
    EXPECT_EQ(RegQueryValueEx(key_, "Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, REG_SZ);
    // Too small: the needed size comes back and the buffer is untouched.
    char buf[8] = "zzzzzzz";
    size = 3;
    EXPECT_EQ(RegQueryValueEx(key_, "Text", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_MORE_DATA);
    // The size goes in as the room available and comes back as the room needed, so a caller can
    // allocate 6 bytes and try again.
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(buf, "zzzzzzz");
    // Exactly enough.
    size = 6;
    EXPECT_EQ(RegQueryValueEx(key_, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buf, "hello");
    // A buffer without a length.
    EXPECT_EQ(
        RegQueryValueEx(key_, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), nullptr),
        ERROR_INVALID_PARAMETER);
    // Names: the length excludes the NUL; too small answers the buffer size needed.
    char name[5];
    // Five characters are just enough for "Text" and its NUL, so the failure below comes from the
    // data buffer alone: 2 bytes offered, 6 needed.
    DWORD len = sizeof name;
    size = 2;
    EXPECT_EQ(
        RegEnumValue(key_, 0, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    // Now the name is what does not fit: four characters without room for the NUL, so the answer
    // is 5.
    len = 4;
    EXPECT_EQ(RegEnumValue(key_, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(len, 5u);
    HKEY h = sub("Four");
    RegCloseKey(h);
    len = 4;
    EXPECT_EQ(RegEnumKeyEx(key_, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(len, 5u);
    // Passing back the length the failed call asked for must be enough; on success it then drops
    // to 4, the name without its NUL.
    len = 5;
    EXPECT_EQ(RegEnumKeyEx(key_, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(len, 4u);
    EXPECT_STREQ(name, "Four");
}

TEST_F(Hive, MissingThingsAndBadArguments) {
    // Starts out non-null so that the null check at the end proves the failed open cleared it, and
    // not that it was never set.
    HKEY h = reinterpret_cast<HKEY>(&root_); // not a key handle
    DWORD size = 0;
    char name[16];
    DWORD len = sizeof name;
    std::string longName(256, 'k');
    // The calls run while the table is being initialised, from top to bottom, and the loop
    // afterwards only compares their results. They share h, size, name and len, so a call added
    // here sees what the earlier ones left in them.
    struct Case {
        const char* what;
        LONG got;
        LONG expected;
    } cases[] = {
        {"open missing", RegOpenKeyEx(key_, "Nope\\Deeper", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND},
        {"query missing", RegQueryValueEx(key_, "Nope", nullptr, nullptr, nullptr, &size),
         ERROR_FILE_NOT_FOUND},
        {"delete missing value", RegDeleteValue(key_, "Nope"), ERROR_FILE_NOT_FOUND},
        {"delete missing key", RegDeleteKey(key_, "Nope"), ERROR_FILE_NOT_FOUND},
        {"delete missing tree", RegDeleteTree(key_, "Nope"), ERROR_FILE_NOT_FOUND},
        {"enum past the end", RegEnumKeyEx(key_, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
         ERROR_NO_MORE_ITEMS},
        {"enum values past the end",
         RegEnumValue(key_, 3, name, &len, nullptr, nullptr, nullptr, nullptr),
         ERROR_NO_MORE_ITEMS},
        {"bad handle",
         RegQueryValueEx(reinterpret_cast<HKEY>(&size), "x", nullptr, nullptr, nullptr, &size),
         ERROR_INVALID_HANDLE},
        {"null handle", RegSetValueEx(nullptr, "x", 0, REG_SZ, nullptr, 0), ERROR_INVALID_HANDLE},
        {"close bad handle", RegCloseKey(reinterpret_cast<HKEY>(&size)), ERROR_INVALID_HANDLE},
        {"key name too long",
         RegCreateKeyEx(key_, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                        nullptr),
         ERROR_INVALID_PARAMETER},
        {"data without bytes", RegSetValueEx(key_, "x", 0, REG_BINARY, nullptr, 4),
         ERROR_INVALID_PARAMETER},
        {"delete a hive's root", RegDeleteTree(HKEY_LOCAL_MACHINE, "\\"), ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(h, nullptr); // failed opens leave no handle
}

// A handle belongs to the key it was opened on, not to the path: once that key is deleted the
// handle stays dead, even when a key with the same path is created again.
TEST_F(Hive, HandleOfDeletedKeyAnswersKeyDeleted) {
    HKEY doomed = sub("Doomed\\Child");
    ASSERT_EQ(setDword(doomed, "V", 1), ERROR_SUCCESS);
    // Deletes the parent through another handle and in another case; the child goes with it while
    // "doomed" is still open.
    ASSERT_EQ(RegDeleteTree(key_, "doomed"), ERROR_SUCCESS);
    HKEY again = sub("Doomed\\Child"); // same path, a new key
    DWORD size = 0;
    char name[16];
    DWORD len = sizeof name;
    HKEY h = nullptr;
    // Covers reading, writing, deleting, enumerating, creating, opening and counting through the
    // dead handle. A failure names the position in this list, counted from 0: "call 3" is
    // RegEnumKeyEx.
    LONG got[] = {
        RegQueryValueEx(doomed, "V", nullptr, nullptr, nullptr, &size),
        setDword(doomed, "V", 2),
        RegDeleteValue(doomed, "V"),
        RegEnumKeyEx(doomed, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
        RegEnumValue(doomed, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
        RegCreateKeyEx(doomed, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
        RegOpenKeyEx(doomed, nullptr, 0, KEY_READ, &h),
        RegQueryInfoKey(doomed, nullptr, nullptr, nullptr, &size, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr),
    };
    for (size_t i = 0; i < std::size(got); ++i)
        EXPECT_EQ(got[i], ERROR_KEY_DELETED) << "call " << i;
    // The write through the old handle must not have landed in the new key of the same path.
    EXPECT_EQ(probe(again, "V"), ERROR_FILE_NOT_FOUND);
    // A handle of a deleted key is still a handle, and closing it succeeds.
    EXPECT_EQ(RegCloseKey(doomed), ERROR_SUCCESS);
    RegCloseKey(again);
}

TEST_F(Hive, DeletingKeysAndTrees) {
    // One call creates A, B and C, but the handle is for C alone, so the value goes into the
    // deepest key.
    HKEY a = sub("A\\B\\C");
    ASSERT_EQ(setDword(a, "deep", 1), ERROR_SUCCESS);
    RegCloseKey(a);
    ASSERT_EQ(setDword(key_, "own", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(key_, "A"), ERROR_ACCESS_DENIED); // has subkeys
    // Only the last component of a path is deleted: C goes, A\B stays. The tree delete below
    // therefore still finds a subkey under A.
    EXPECT_EQ(RegDeleteKey(key_, "a\\b\\c"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(key_, "A"), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(key_), Names{});
    HKEY b = sub("X\\Y");
    RegCloseKey(b);
    // With a null name the tree delete empties the key it is given instead of removing it. The
    // value "own", set at the start, goes here too.
    EXPECT_EQ(RegDeleteTree(key_, nullptr), ERROR_SUCCESS); // everything below, values too
    EXPECT_EQ(subkeys(key_), Names{});
    EXPECT_EQ(values(key_), Names{});
    // The key itself stays and still works.
    EXPECT_EQ(setDword(key_, "after", 1), ERROR_SUCCESS);
}

TEST_F(Hive, QueryInfoKeyCountsAndLongestNames) {
    HKEY h = sub("Short");
    RegCloseKey(h);
    h = sub("AMuchLongerName");
    RegCloseKey(h);
    ASSERT_EQ(set(key_, "v", REG_BINARY, Bytes(40, 'x')), ERROR_SUCCESS);
    ASSERT_EQ(set(key_, "longer", REG_SZ, Bytes("a\0", 2)), ERROR_SUCCESS);
    // maxClass starts at 9, so the 0 expected below shows that the call wrote it.
    DWORD subKeys = 0, maxSub = 0, maxClass = 9, nValues = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKey(key_, nullptr, nullptr, nullptr, &subKeys, &maxSub, &maxClass,
                              &nValues, &maxName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSub, 15u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(nValues, 2u);
    // The longest name and the largest data are found independently: the 6 comes from "longer",
    // which holds 2 bytes, and the 40 from "v".
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, 40u);
}

TEST(HiveMachines, OnlyTheLocalMachineConnects) {
    mvtest::TempRoot root;
    char host[256] = {};
    // One byte less than the array is offered, so the zeroed last byte ends the string even if the
    // name is cut off.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string upper = host;
    for (char& ch : upper)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // The machine's own name in capitals and with two leading backslashes: neither may stop it
    // from being recognised as local.
    std::string slashed = "\\\\" + upper;
    // A null or empty name means this machine. "localhost.evil" shows that the whole name has to
    // match, not just its beginning. The entries only point at host and slashed, which must
    // outlive the table.
    struct Case {
        const char* name;
        LONG expected;
    } cases[] = {
        {nullptr, ERROR_SUCCESS},
        {"", ERROR_SUCCESS},
        {"localhost", ERROR_SUCCESS},
        {"\\\\LocalHost", ERROR_SUCCESS},
        {host, ERROR_SUCCESS},
        {slashed.c_str(), ERROR_SUCCESS},
        {"\\\\mailhub", ERROR_BAD_NETPATH},
        {"other.example.org", ERROR_BAD_NETPATH},
        {"localhost.evil", ERROR_BAD_NETPATH},
        {"-oProxyCommand=x", ERROR_BAD_NETPATH},
    };
    // Other machines are not reached from this test: their ssh fails at once.
    setenv("MERVANE_SSH", "/bin/false", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        // A non-null start value, so that the null expected after a failure proves the call
        // cleared the handle.
        HKEY h = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegConnectRegistry(c.name, HKEY_LOCAL_MACHINE, &h), c.expected);
        if (c.expected == ERROR_SUCCESS)
            EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
        else
            EXPECT_EQ(h, nullptr);
    }
    // The environment belongs to the whole process, so the setting would otherwise carry over into
    // tests that run later in it.
    unsetenv("MERVANE_SSH");
}

TEST(HiveFiles, PrivateFilesAndOneHivePerUser) {
    mvtest::TempRoot root;
    // These writes create the two hive files, so they have to come before the checks on the files.
    ASSERT_EQ(setDword(HKEY_LOCAL_MACHINE, "M", 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(HKEY_CURRENT_USER, "U", 1), ERROR_SUCCESS);
    std::string dir = root.path() + "/registry";
    std::string user = dir + "/user-" + std::to_string(geteuid()) + ".db";
    // The "-wal" file is there because the connection is still open; SQLite normally removes it
    // when the last connection to the database closes.
    for (const std::string& file : {dir + "/machine.db", dir + "/machine.db-wal", user}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The same root holds both hives, yet a value written for the user must not appear in the
    // machine's.
    EXPECT_EQ(probe(HKEY_LOCAL_MACHINE, "U"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(probe(HKEY_CURRENT_USER, "U"), ERROR_SUCCESS);
}

TEST(HiveFiles, SwitchingRootsSwitchesHives) {
    mvtest::TempRoot a;
    ASSERT_EQ(setDword(HKEY_LOCAL_MACHINE, "InA", 1), ERROR_SUCCESS);
    {
        mvtest::TempRoot b;
        // The inner root is in force while b lives, so the same predefined key now leads to
        // another, empty hive. When b ends, the outer root is back with its value intact.
        EXPECT_EQ(probe(HKEY_LOCAL_MACHINE, "InA"), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(probe(HKEY_LOCAL_MACHINE, "InA"), ERROR_SUCCESS);
}

// Walks through rollback, nesting, an inner rollback and a failed call on one key. Each part ends
// with its group closed, because a group left open would turn the next part's begin into a nested
// one.
TEST_F(Hive, TransactionsLandWholeOrNotAtAll) {
    // Rolled back: nothing lands.
    ASSERT_EQ(RegBeginTransaction(key_), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key_, "A", 1), ERROR_SUCCESS);
    // The handle outlives the key it was made for: after the rollback the key is gone, but the
    // handle still has to be closed.
    HKEY k = sub("NewKey");
    ASSERT_EQ(RegRollbackTransaction(key_), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(values(key_), Names{});
    EXPECT_EQ(subkeys(key_), Names{});
    // Nested: the outermost commit writes.
    ASSERT_EQ(RegBeginTransaction(key_), ERROR_SUCCESS);
    // A group belongs to the hive and not to the handle, so beginning through the root nests
    // inside the one begun through key_, and either handle can commit it.
    ASSERT_EQ(RegBeginTransaction(HKEY_LOCAL_MACHINE), ERROR_SUCCESS); // same hive
    ASSERT_EQ(setDword(key_, "B", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegCommitTransaction(key_), ERROR_SUCCESS);
    // Written after the inner commit but before the outer one, so it is still part of the group
    // and lands together with "B".
    ASSERT_EQ(setDword(key_, "C", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegCommitTransaction(key_), ERROR_SUCCESS);
    EXPECT_EQ(values(key_), (Names{"B", "C"}));
    // An inner rollback abandons the whole group.
    ASSERT_EQ(RegBeginTransaction(key_), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key_, "D", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegBeginTransaction(key_), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key_, "E", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegRollbackTransaction(key_), ERROR_SUCCESS);
    // The write is still accepted after the inner rollback, but it is lost with the rest: "D", "E"
    // and "F" are all missing afterwards. The outer commit reports the loss with
    // ERROR_OPERATION_ABORTED and still closes the group.
    ASSERT_EQ(setDword(key_, "F", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegCommitTransaction(key_), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(values(key_), (Names{"B", "C"}));
    // A failed call inside a group leaves the group's earlier work alone.
    ASSERT_EQ(RegBeginTransaction(key_), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key_, "G", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key_, "Nope"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegCommitTransaction(key_), ERROR_SUCCESS);
    EXPECT_EQ(values(key_), (Names{"B", "C", "G"}));
    EXPECT_EQ(RegCommitTransaction(key_), ERROR_INVALID_FUNCTION); // none open
    EXPECT_EQ(RegRollbackTransaction(key_), ERROR_INVALID_FUNCTION);
}

TEST_F(Hive, OtherThreadsSeeAGroupOnlyWhenItLands) {
    ASSERT_EQ(RegBeginTransaction(key_), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key_, "First", 1), ERROR_SUCCESS);
    // writing is set just before the blocking call and wrote just after it, so this thread can
    // tell a writer that waits from one that has not started.
    std::atomic<bool> writing{false}, wrote{false};
    std::thread other([&] {
        // Readers are not held up and see the state before the group.
        EXPECT_EQ(probe(key_, "First"), ERROR_FILE_NOT_FOUND);
        // A writer waits for the group, longer than SQLite's own busy wait.
        writing = true;
        EXPECT_EQ(setDword(key_, "Other", 1), ERROR_SUCCESS);
        wrote = true;
    });
    // Polls up to 2000 times with 10 ms pauses, about 20 s, so a slow machine gets time to start
    // the thread but the loop still ends.
    for (int i = 0; i < 2000 && !writing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(writing.load());
    // The group is held past the hive's busy wait (2 s) from the writer's
    // start: outlasting it is what the writer must survive.
    std::this_thread::sleep_for(kPastBusyWait);
    // Checked 2.5 s after the writer announced itself, past the 2 s busy wait: it has neither got
    // through nor given up.
    EXPECT_FALSE(wrote.load());
    ASSERT_EQ(setDword(key_, "Second", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegCommitTransaction(key_), ERROR_SUCCESS);
    other.join();
    // "Other" comes last although its call began before "Second" was written: values are listed in
    // the order they were created, and the waiting write happened only after the commit.
    EXPECT_EQ(values(key_), (Names{"First", "Second", "Other"}));
}

TEST_F(Hive, AThreadEndingInAGroupLetsTheOthersWrite) {
    // The thread ends with its group neither committed nor rolled back. Joining it first means the
    // write below runs after the thread is completely gone.
    std::thread([&] {
        ASSERT_EQ(RegBeginTransaction(key_), ERROR_SUCCESS);
        ASSERT_EQ(setDword(key_, "Lost", 1), ERROR_SUCCESS);
    }).join();
    // The group went with its thread: nothing waits for it.
    ASSERT_EQ(setDword(key_, "Kept", 1), ERROR_SUCCESS);
    EXPECT_EQ(values(key_), Names{"Kept"});
}

TEST_F(Hive, DeferredSyncsShowChangesAtOnceAndOutliveTheProcess) {
    EXPECT_EQ(MvRegSyncDeferred(), ERROR_INVALID_FUNCTION); // none deferred
    // Deferrals nest: the two calls here need two calls of MvRegSyncDeferred, and only the second
    // of those does the sync.
    MvRegDeferSync();
    MvRegDeferSync();
    ASSERT_EQ(setDword(key_, "A", 1), ERROR_SUCCESS);
    // A commit with its sync deferred is already visible to other threads; only the flush to disk
    // is put off.
    std::thread([&] { EXPECT_EQ(probe(key_, "A"), ERROR_SUCCESS); }).join();
    EXPECT_EQ(MvRegSyncDeferred(), ERROR_SUCCESS); // inner: nothing yet
    // The connection that committed is gone by the sync: a new one syncs.
    MvRegCloseHives();
    EXPECT_EQ(MvRegSyncDeferred(), ERROR_SUCCESS);
    EXPECT_EQ(MvRegSyncNow(), ERROR_SUCCESS); // nothing left to sync
    // A process killed before its deferred sync keeps what it committed.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MvRegDeferSync();
        // The child kills itself right after the commit, so no exit handler or destructor can
        // finish the sync for it. If the write fails it exits with 1 instead, and the WIFSIGNALED
        // check in the parent catches that.
        if (setDword(key_, "B", 2) == ERROR_SUCCESS)
            raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(values(key_), (Names{"A", "B"}));
}

TEST_F(Hive, AnUnsyncedDeferralEndsAtOnceAndKeepsWhatItCommitted) {
    // Without a deferral to end, the call is refused, like MvRegSyncDeferred in the same state.
    EXPECT_EQ(MvRegEndDeferralUnsynced(), ERROR_INVALID_FUNCTION); // none deferred
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MvRegDeferSync();
        // The three conditions are tried in order and only all of them together lead to the
        // signal, so the parent reads death by signal as success and a normal exit as failure.
        if (setDword(key_, "Seen", 1) == ERROR_SUCCESS &&
            MvRegEndDeferralUnsynced() == ERROR_SUCCESS &&
            MvRegSyncDeferred() == ERROR_INVALID_FUNCTION) // the deferral is over
            raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(values(key_), Names{"Seen"});
}

// Reads in a group share one snapshot; writes of other threads show after the
// group, or after the thread's own write or transaction.
TEST_F(Hive, AReadGroupReadsOneSnapshotUntilItWritesOrEnds) {
    // Packs value and error into one number: a value comes back as it is and an error as its
    // negative code, so a failed read can never equal the small positive values expected below.
    auto read = [&](const char* name) {
        DWORD v = 0, size = sizeof v;
        LONG rc = RegQueryValueEx(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        return rc == ERROR_SUCCESS ? static_cast<LONG>(v) : -rc;
    };
    // Joined at once, so the other thread's write has landed before the next read. If that read
    // still gives the old value, the snapshot is the reason and not timing.
    auto otherSets = [&](const char* name, DWORD v) {
        std::thread([&] { EXPECT_EQ(setDword(key_, name, v), ERROR_SUCCESS); }).join();
    };
    ASSERT_EQ(setDword(key_, "A", 1), ERROR_SUCCESS);
    {
        MvRegReadGroup outer;
        EXPECT_EQ(read("A"), 1);
        otherSets("A", 2); // a group holds no writer up
        {
            MvRegReadGroup inner;
            EXPECT_EQ(read("A"), 1);
        }
        EXPECT_EQ(read("A"), 1); // an inner end keeps the snapshot
        ASSERT_EQ(setDword(key_, "Own", 1), ERROR_SUCCESS);
        // The thread's own write ends the snapshot, so the 2 written by the other thread shows up
        // together with "Own".
        EXPECT_EQ(read("A"), 2);
        EXPECT_EQ(read("Own"), 1);
        otherSets("A", 3);
        // Reads after that write share a new snapshot, which again hides a later change: A is
        // already 3 in the hive but still reads as 2.
        EXPECT_EQ(read("A"), 2);
        ASSERT_EQ(RegBeginTransaction(key_), ERROR_SUCCESS);
        // Beginning a transaction moves the thread on to the current state, so the 3 is visible
        // before the transaction has written anything.
        EXPECT_EQ(read("A"), 3);
        ASSERT_EQ(setDword(key_, "InGroup", 1), ERROR_SUCCESS);
        ASSERT_EQ(RegCommitTransaction(key_), ERROR_SUCCESS);
        EXPECT_EQ(read("InGroup"), 1);
        otherSets("A", 4);
    }
    // The 4 was written while the group was still open; the group's end at the closing brace is
    // what lets this read see it.
    EXPECT_EQ(read("A"), 4);
    MvRegEndReadGroup(); // unmatched: nothing happens
    EXPECT_EQ(read("A"), 4);
}

TEST_F(Hive, ManyThreadsWriteAndReadWithoutLoss) {
    constexpr int kThreads = 8, kEach = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; by reference,
        // threads could end up sharing a name prefix and overwrite each other's values.
        threads.emplace_back([&, t] {
            HKEY h = nullptr;
            if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Tellane\\Mervane", 0, KEY_ALL_ACCESS,
                             &h) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                DWORD v = static_cast<DWORD>(i), got = 0, size = 4;
                // Each write is read back at once on the same thread, so a lost or mixed-up value
                // is counted where it happens and not only in the total.
                if (setDword(h, name.c_str(), v) != ERROR_SUCCESS ||
                    RegQueryValueEx(h, name.c_str(), nullptr, nullptr,
                                    reinterpret_cast<BYTE*>(&got), &size) != ERROR_SUCCESS ||
                    got != v)
                    ++failures;
            }
            RegCloseKey(h);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    DWORD count = 0;
    ASSERT_EQ(RegQueryInfoKey(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                              nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Thread and step make each name unique, so 8 threads with 100 writes must leave exactly 800
    // values; a lower count means a write reported success and was lost.
    EXPECT_EQ(count, static_cast<DWORD>(kThreads * kEach));
}

} // namespace
