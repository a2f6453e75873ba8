// Subkey deletion, DWORD reads and change counters on a private hive.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "basekit.h"
#include "testkit/testkit.h"

// A hive whose key deletions can be refused: this definition takes the place
// of the platform's for the whole test program and passes through to it until
// a test arms the refusal.
namespace {
// Checks the registry helpers against a hive under a temporary root, with the product key held
// open by the fixture. Tests lay out keys and raw values below it, call a helper, then look at
// what is left and at the last error. This flag steers the RegDeleteKey defined below: clear,
// deletions go through to the platform; set, they are refused. It is shared by the whole program,
// so a test that arms it has to clear it again.
std::atomic<bool> refuseKeyDeletes{false};
} // namespace

// The dynamic linker finds the program's own definition first, so deletions made inside the
// helpers come through here as well as those made by the tests.
extern "C" LONG RegDeleteKey(HKEY parent, LPCSTR subKey) {
    using Real = LONG (*)(HKEY, LPCSTR);
    // RTLD_NEXT looks past this definition; a plain lookup could find this function again and
    // recurse. The static keeps the result after the first call.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "RegDeleteKey"));
    if (refuseKeyDeletes)
        return ERROR_ACCESS_DENIED;
    return real(parent, subKey);
}

namespace {

class RegistryHelpers : public ::testing::Test {
  protected:
    // Built before SetUp and destroyed after TearDown, so the key is closed while its root still
    // exists.
    mvtest::TempRoot root;
    HKEY key = nullptr;

    void SetUp() override {
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &key, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and the key is then still null.
        if (key)
            RegCloseKey(key);
    }

    // Takes a path of several levels and creates the missing keys on the way.
    void makeKey(const char* path) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyEx(key, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // Any failure to open counts as absent.
    bool keyExists(const char* path) {
        HKEY k = nullptr;
        if (RegOpenKeyEx(key, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return false;
        RegCloseKey(k);
        return true;
    }
    // Stores exactly the bytes given, with no NUL added, so "AB" becomes a two-byte value.
    void setRaw(HKEY k, const char* name, DWORD type, const std::string& bytes) {
        ASSERT_EQ(RegSetValueEx(k, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
};

TEST_F(RegistryHelpers, DwordReadsTakeShortValuesLittleEndian) {
    // The explicit length keeps the literal's NUL out. Lowest byte first, 78 56 34 12 reads as
    // 0x12345678.
    setRaw(key, "Dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4));
    setRaw(key, "Short", REG_SZ, "AB");
    setRaw(key, "Long", REG_BINARY, std::string(8, '\x01'));
    EXPECT_EQ(ReadRegistryDword(key, "Dword"), 0x12345678u);
    // 'A' is 0x41 and 'B' 0x42, giving 0x4241: a short value is filled up with zeros and its type
    // does not matter.
    EXPECT_EQ(ReadRegistryDword(key, "Short"), 0x4241u);
    // Eight bytes do not fit a DWORD, and the answer is 0, the same as for a missing value.
    EXPECT_EQ(ReadRegistryDword(key, "Long"), 0u);
    EXPECT_EQ(ReadRegistryDword(key, "Missing"), 0u);
}

TEST_F(RegistryHelpers, CountersStartAtOneAndWrap) {
    // A missing counter reads as 0, so the first increment stores and answers 1.
    EXPECT_EQ(IncrementRegistryCounter(key, "ConfigVersion"), 1u);
    EXPECT_EQ(IncrementRegistryCounter(key, "ConfigVersion"), 2u);
    EXPECT_EQ(ReadRegistryDword(key, "ConfigVersion"), 2u);

    setRaw(key, "Wrapping", REG_DWORD, std::string("\xff\xff\xff\xff", 4));
    // A stale error is planted to show that a successful increment clears it; 0xFFFFFFFF plus 1
    // wraps to 0, which is also the failure answer.
    SetLastError(99);
    EXPECT_EQ(IncrementRegistryCounter(key, "Wrapping"), 0u);
    EXPECT_EQ(GetLastError(), 0u); // a success, told apart from a failed write
    EXPECT_EQ(ReadRegistryDword(key, "Wrapping"), 0u);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueEx(key, "Wrapping", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
}

TEST_F(RegistryHelpers, SubkeyReadsCreateTheSubkey) {
    // The value is absent, so the answer is 0, but the read leaves the subkey behind.
    EXPECT_EQ(ReadRegistrySubkeyDword(key, "Logging", "ConfigVersion"), 0u);
    EXPECT_TRUE(keyExists("Logging"));
    EXPECT_EQ(IncrementRegistrySubkeyCounter(key, "Domains", "ConfigVersion"), 1u);
    EXPECT_EQ(ReadRegistrySubkeyDword(key, "Domains", "ConfigVersion"), 1u);
}

TEST_F(RegistryHelpers, FailedCounterWriteAnswersFailure) {
    makeKey("Gone");
    HKEY gone = nullptr;
    ASSERT_EQ(RegOpenKeyEx(key, "Gone", 0, KEY_ALL_ACCESS, &gone), ERROR_SUCCESS);
    // Deletes the key while the handle stays open, so every later call through it works on a key
    // that no longer exists.
    ASSERT_EQ(RegDeleteKey(key, "Gone"), ERROR_SUCCESS);
    SetLastError(0);
    EXPECT_EQ(IncrementRegistryCounter(gone, "ConfigVersion"), 0u);
    // With an answer of 0, a nonzero last error is what marks failure rather than a wrap.
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_NE(DeleteRegistrySubtree(gone), ERROR_SUCCESS);
    EXPECT_FALSE(DeleteEmptySubkeys(gone));
    RegCloseKey(gone);
}

TEST_F(RegistryHelpers, DeleteSubtreeKeepsTheKeyAndItsValues) {
    makeKey("Aliases");
    HKEY aliases = nullptr;
    ASSERT_EQ(RegOpenKeyEx(key, "Aliases", 0, KEY_ALL_ACCESS, &aliases), ERROR_SUCCESS);
    // The length has to be given, as the literal holds NULs; the bytes read back as 5.
    setRaw(aliases, "ConfigVersion", REG_DWORD, std::string("\x05\0\0\0", 4));
    EXPECT_EQ(DeleteRegistrySubtree(aliases), ERROR_SUCCESS); // nothing below yet

    makeKey("Aliases\\a\\deep\\deeper");
    makeKey("Aliases\\b");
    // A name of the greatest length checks that the walk can hold it whole.
    std::string longName(MV_REG_MAX_KEY_NAME, 'n');
    makeKey(("Aliases\\" + longName).c_str());
    EXPECT_EQ(DeleteRegistrySubtree(aliases), ERROR_SUCCESS);
    // Starts at a wrong count, so the 0 checked below must come from the query.
    DWORD subKeys = 99;
    ASSERT_EQ(RegQueryInfoKey(aliases, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(ReadRegistryDword(aliases, "ConfigVersion"), 5u);
    RegCloseKey(aliases);
}

TEST_F(RegistryHelpers, ASubkeyThatWillNotGoEndsBothWalksWithItsError) {
    // Both walks always look at index 0: a subkey left behind must end them
    // rather than be found again for ever.
    makeKey("Tree\\a\\child");
    makeKey("Tree\\b");
    HKEY tree = nullptr;
    ASSERT_EQ(RegOpenKeyEx(key, "Tree", 0, KEY_ALL_ACCESS, &tree), ERROR_SUCCESS);
    refuseKeyDeletes = true;
    EXPECT_EQ(DeleteRegistrySubtree(tree), ERROR_ACCESS_DENIED);
    // Creation still works while deletions are refused.
    makeKey("Empty\\a");
    HKEY empty = nullptr;
    ASSERT_EQ(RegOpenKeyEx(key, "Empty", 0, KEY_ALL_ACCESS, &empty), ERROR_SUCCESS);
    SetLastError(0);
    EXPECT_FALSE(DeleteEmptySubkeys(empty));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    refuseKeyDeletes = false;
    // Even the deepest key is still there, as the refusal covers every level.
    EXPECT_TRUE(keyExists("Tree\\a\\child"));
    EXPECT_TRUE(keyExists("Tree\\b"));
    EXPECT_TRUE(keyExists("Empty\\a"));
    RegCloseKey(tree);
    RegCloseKey(empty);
}

TEST_F(RegistryHelpers, DeleteEmptySubkeysStopsAtTheFirstWithChildren) {
    makeKey("Domain\\a");
    makeKey("Domain\\b\\child");
    makeKey("Domain\\c");
    HKEY domain = nullptr;
    ASSERT_EQ(RegOpenKeyEx(key, "Domain", 0, KEY_ALL_ACCESS, &domain), ERROR_SUCCESS);
    HKEY a = nullptr;
    ASSERT_EQ(RegOpenKeyEx(domain, "a", 0, KEY_ALL_ACCESS, &a), ERROR_SUCCESS);
    setRaw(a, "Value", REG_SZ, "values do not stop a deletion");
    RegCloseKey(a);

    // "a" goes despite its value, "b" stops the walk because it has a child, and "c" is never
    // reached.
    EXPECT_FALSE(DeleteEmptySubkeys(domain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(keyExists("Domain\\a"));
    EXPECT_TRUE(keyExists("Domain\\b\\child"));
    EXPECT_TRUE(keyExists("Domain\\c"));

    // With its child gone "b" is empty, so the second call removes both "b" and "c".
    ASSERT_EQ(RegDeleteKey(domain, "b\\child"), ERROR_SUCCESS);
    EXPECT_TRUE(DeleteEmptySubkeys(domain));
    EXPECT_FALSE(keyExists("Domain\\c"));
    RegCloseKey(domain);
}

} // namespace
