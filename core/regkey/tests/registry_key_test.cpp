// CRegistryKey over the hive: holding keys, typed values, enumeration and subtree deletion.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/regkey/registry_key.h"
#include "testkit/testkit.h"

namespace {

using Strings = std::vector<std::string>;

// Gives each test an open key_ to work below. The tests reach the hive through CRegistryKey and go
// to the raw registry calls where they need bytes the class would not write or would not show.
class RegistryKey : public ::testing::Test {
  protected:
    void SetUp() override {
        // Create rather than Open, so the key need not exist yet. A failure here keeps the test
        // body from running with an empty key_.
        ASSERT_TRUE(key_.Create(HKEY_LOCAL_MACHINE, "Software\\Tellane\\Mervane", KEY_ALL_ACCESS));
    }
    // Stores bytes exactly as given, for shapes the typed setters do not produce: a text without
    // its NUL or a DWORD of the wrong size. It returns the Win32 code itself, not a BOOL.
    LONG setRaw(const char* name, DWORD type, const std::string& bytes) {
        return RegSetValueEx(key_.GetKey(), name, 0, type,
                             reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size()));
    }

    // Declared before key_, so it is built first and outlives it: key_ closes its key while the
    // root still exists.
    mvtest::TempRoot root_;
    CRegistryKey key_;
};

TEST_F(RegistryKey, HoldsOneKeyAtATime) {
    CRegistryKey k;
    BOOL created = FALSE;
    // Creates "Domains" on the way to the deeper key; the Open calls on "Domains" below rely on
    // that.
    ASSERT_TRUE(k.Create(key_, "Domains\\a.example", KEY_ALL_ACCESS, &created));
    EXPECT_TRUE(created);
    EXPECT_EQ(k.GetName(), "Domains\\a.example");
    // Clears the code so that an error left from earlier cannot pass for the expected one.
    SetLastError(0);
    EXPECT_FALSE(k.Create(key_, "Other", KEY_ALL_ACCESS, &created));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPEN_FAILED));
    EXPECT_FALSE(k.Open(key_, "Domains", KEY_READ));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPEN_FAILED));
    EXPECT_FALSE(k.Attach(HKEY_LOCAL_MACHINE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPEN_FAILED));
    // The three refused calls have changed neither the key nor its name.
    EXPECT_EQ(k.GetName(), "Domains\\a.example");
    ASSERT_TRUE(k.Close());
    EXPECT_TRUE(k.Close()); // nothing held

    CRegistryKey again;
    // The same path in other case finds the existing key. The flag is still TRUE from the first
    // Create, so FALSE shows it was written.
    ASSERT_TRUE(again.Create(key_.GetKey(), "DOMAINS\\A.EXAMPLE", KEY_READ, &created));
    EXPECT_FALSE(created);

    CRegistryKey missing;
    EXPECT_FALSE(missing.Open(key_, "Nope", KEY_READ));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(missing.GetKey(), nullptr);
    // The object that just failed to open is used again, which works because the failure left it
    // without a key.
    ASSERT_TRUE(missing.Open(HKEY_LOCAL_MACHINE, "software\\tellane\\mervane\\domains", KEY_READ));

    // Detach forgets without closing; Attach takes a key over with no name.
    HKEY raw = again.GetKey();
    // The handle was fetched beforehand, since Detach does not hand it out.
    EXPECT_TRUE(again.Detach());
    EXPECT_EQ(again.GetKey(), nullptr);
    EXPECT_EQ(again.GetName(), "");
    CRegistryKey adopted;
    // From here adopted owns the handle and closes it at the end of the test; again no longer
    // does.
    ASSERT_TRUE(adopted.Attach(raw));
    EXPECT_EQ(adopted.GetName(), "");
    BOOL ok = adopted.SetDWORDValue("Through", 1); // still open
    EXPECT_TRUE(ok);

    // A close that fails still leaves the object without a key.
    int notAKey = 0;
    CRegistryKey bogus;
    // The address of a local int stands in for a handle the registry does not know, which makes
    // the close fail on purpose.
    ASSERT_TRUE(bogus.Attach(reinterpret_cast<HKEY>(&notAKey)));
    EXPECT_FALSE(bogus.Close());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(bogus.GetKey(), nullptr);
}

TEST_F(RegistryKey, TypedValuesAndTheirErrors) {
    // With its NUL this takes 301 bytes, so reading it goes through the second, heap-based read.
    // The list of two such strings takes 603.
    const std::string longText(300, 'x'); // past the 256-byte first read
    ASSERT_TRUE(key_.SetStringValue("Text", "hello"));
    ASSERT_TRUE(key_.SetStringValue("Long", longText));
    ASSERT_TRUE(key_.SetDWORDValue("Number", 42));
    ASSERT_TRUE(key_.SetMultiStringValue("List", {"a", "", "b"}));
    ASSERT_TRUE(key_.SetMultiStringValue("Empty", {}));
    ASSERT_TRUE(key_.SetMultiStringValue("LongList", {longText, longText}));
    ASSERT_EQ(setRaw("NoNul", REG_SZ, "abc"), ERROR_SUCCESS);
    ASSERT_EQ(setRaw("WideDword", REG_DWORD, std::string(8, '\1')), ERROR_SUCCESS);
    ASSERT_EQ(setRaw("BinDword", REG_BINARY, std::string(4, '\1')), ERROR_SUCCESS);

    // Stored bytes: texts with their NUL, lists with a NUL each and a last one.
    std::string bytes(16, '\0');
    // In and out: the room offered, then the bytes stored. It is 6 after the first query and has
    // to be set to 16 again for the next.
    DWORD size = 16;
    ASSERT_EQ(RegQueryValueEx(key_.GetKey(), "List", nullptr, nullptr,
                              reinterpret_cast<BYTE*>(bytes.data()), &size),
              ERROR_SUCCESS);
    // The explicit length of 6 is needed, as a string built from the bare literal would end at its
    // first NUL.
    EXPECT_EQ(bytes.substr(0, size), std::string("a\0\0b\0\0", 6));
    size = 16;
    ASSERT_EQ(RegQueryValueEx(key_.GetKey(), "Empty", nullptr, nullptr,
                              reinterpret_cast<BYTE*>(bytes.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 1u);

    std::string text;
    // Stored as "Text" and asked for as "text": value names ignore case, as with "NUMBER" below.
    EXPECT_TRUE(key_.QueryStringValue("text", text));
    EXPECT_EQ(text, "hello");
    EXPECT_TRUE(key_.QueryStringValue("Long", text));
    EXPECT_EQ(text, longText);
    EXPECT_TRUE(key_.QueryStringValue("NoNul", text));
    EXPECT_EQ(text, "abc");
    // Starts with an element of its own, so a read that appended instead of replacing would show.
    Strings list{"unchanged"};
    EXPECT_TRUE(key_.QueryMultiStringValue("List", list));
    EXPECT_EQ(list, (Strings{"a", "", "b"}));
    EXPECT_TRUE(key_.QueryMultiStringValue("Empty", list));
    EXPECT_EQ(list, Strings{});
    EXPECT_TRUE(key_.QueryMultiStringValue("LongList", list));
    EXPECT_EQ(list, (Strings{longText, longText}));
    DWORD number = 0;
    EXPECT_TRUE(key_.QueryDWORDValue("NUMBER", number));
    EXPECT_EQ(number, 42u);

    // Failures leave the out parameter alone.
    text = "kept";
    list = {"kept"};
    number = 7;
    // The calls capture text, list and number by reference, so one check after the loop covers all
    // of them. "List from long string" reaches the type check after the second read. "Dword of 8
    // bytes" fails on size and "dword from binary" on type, and both must report the same error.
    struct Failure {
        const char* what;
        std::function<BOOL()> call;
        LONG error;
    } failures[] = {
        {"string from dword", [&] { return key_.QueryStringValue("Number", text); },
         ERROR_INVALID_DATATYPE},
        {"string from list", [&] { return key_.QueryStringValue("List", text); },
         ERROR_INVALID_DATATYPE},
        {"missing string", [&] { return key_.QueryStringValue("Nope", text); },
         ERROR_FILE_NOT_FOUND},
        {"list from string", [&] { return key_.QueryMultiStringValue("Text", list); },
         ERROR_INVALID_DATATYPE},
        {"list from long string", [&] { return key_.QueryMultiStringValue("Long", list); },
         ERROR_INVALID_DATATYPE},
        {"missing list", [&] { return key_.QueryMultiStringValue("Nope", list); },
         ERROR_FILE_NOT_FOUND},
        {"dword from string", [&] { return key_.QueryDWORDValue("Text", number); },
         ERROR_INVALID_DATATYPE},
        {"dword of 8 bytes", [&] { return key_.QueryDWORDValue("WideDword", number); },
         ERROR_INVALID_DATATYPE},
        {"dword from binary", [&] { return key_.QueryDWORDValue("BinDword", number); },
         ERROR_INVALID_DATATYPE},
        {"missing dword", [&] { return key_.QueryDWORDValue("Nope", number); },
         ERROR_FILE_NOT_FOUND},
        {"delete missing value", [&] { return key_.DeleteValue("Nope"); }, ERROR_FILE_NOT_FOUND},
    };
    for (const Failure& f : failures) {
        // Reset in each round, or a call that sets no error could pass with the previous one.
        SetLastError(0);
        EXPECT_FALSE(f.call()) << f.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(f.error)) << f.what;
    }
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(list, Strings{"kept"});
    EXPECT_EQ(number, 7u);

    // Success leaves the last error as it was.
    SetLastError(1234);
    EXPECT_TRUE(key_.DeleteValue("Text"));
    EXPECT_EQ(GetLastError(), 1234u);

    // Never opened, so the null handle goes straight to the registry call, and its error is what
    // comes back.
    CRegistryKey closed;
    EXPECT_FALSE(closed.SetDWORDValue("x", 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryKey, EnumeratesByIndexUntilNoMoreItems) {
    // Created out of order on purpose: the subkeys come back sorted without regard to case,
    // whatever the order of creation.
    for (const char* name : {"beta", "Alpha", "gamma"}) {
        CRegistryKey k;
        ASSERT_TRUE(k.Create(key_, name, KEY_ALL_ACCESS));
    }
    ASSERT_TRUE(key_.SetDWORDValue("z", 1));
    ASSERT_TRUE(key_.SetStringValue("a", "x"));
    // A value other than 0 shows that BeginEnum really resets the index.
    DWORD index = 99;
    ASSERT_TRUE(key_.BeginEnum(index));
    EXPECT_EQ(index, 0u);
    Strings names;
    std::string name;
    while (key_.EnumSubKey(index, name))
        names.push_back(name);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    // Three successful steps; the fourth, which failed, did not advance it.
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(names, (Strings{"Alpha", "beta", "gamma"}));

    key_.BeginEnum(index);
    DWORD type = 0;
    // Values, unlike subkeys, come in the order they were set: "z" before "a".
    ASSERT_TRUE(key_.EnumValue(index, name, type));
    EXPECT_EQ(name, "z");
    EXPECT_EQ(type, REG_DWORD);
    ASSERT_TRUE(key_.EnumValue(index, name, type));
    EXPECT_EQ(name, "a");
    EXPECT_EQ(type, REG_SZ);
    EXPECT_FALSE(key_.EnumValue(index, name, type));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(index, 2u);

    // Names up to 512 characters.
    CRegistryKey k;
    ASSERT_TRUE(k.Create(key_, "Names", KEY_ALL_ACCESS));
    ASSERT_TRUE(k.SetDWORDValue(std::string(512, 'n').c_str(), 1));
    // One character too many: the buffer has 513 bytes, enough for 512 characters and the NUL,
    // while this name needs 514.
    ASSERT_TRUE(k.SetDWORDValue(std::string(513, 'm').c_str(), 1));
    k.BeginEnum(index);
    ASSERT_TRUE(k.EnumValue(index, name, type));
    EXPECT_EQ(name.size(), 512u);
    EXPECT_FALSE(k.EnumValue(index, name, type));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    // Still on the long name. A loop that carried on after this error would meet the same entry
    // again and again.
    EXPECT_EQ(index, 1u);
}

TEST_F(RegistryKey, DeletesSubkeysAndWholeTrees) {
    {
        // The inner block closes both handles before the tree is deleted.
        CRegistryKey k;
        ASSERT_TRUE(k.Create(key_, "Tree\\A\\A1\\Deep", KEY_ALL_ACCESS));
        ASSERT_TRUE(k.SetDWORDValue("v", 1));
        CRegistryKey b;
        ASSERT_TRUE(b.Create(key_, "Tree\\B", KEY_ALL_ACCESS));
    }
    // Must come before the recursive call, while the tree is there to refuse the plain deletion.
    EXPECT_FALSE(key_.DeleteSubKey("Tree", FALSE)); // has subkeys
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(key_.DeleteSubKey("tree", TRUE));
    CRegistryKey gone;
    EXPECT_FALSE(gone.Open(key_, "Tree", KEY_READ));
    // Fails when the subkey is opened, before anything is deleted.
    EXPECT_FALSE(key_.DeleteSubKey("Tree", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The walk takes names up to 128 characters; a longer one ends it with its error.
    std::string fits(128, 'f'), tooLong(129, 'l');
    {
        CRegistryKey k;
        // The extra "x" below makes the walk open the 128-character key and empty it, not just
        // delete it.
        ASSERT_TRUE(k.Create(key_, ("Limits\\" + fits + "\\x").c_str(), KEY_ALL_ACCESS));
    }
    EXPECT_TRUE(key_.DeleteSubKey("Limits", TRUE));
    {
        CRegistryKey k;
        ASSERT_TRUE(k.Create(key_, ("Limits\\" + tooLong).c_str(), KEY_ALL_ACCESS));
    }
    CRegistryKey limits;
    ASSERT_TRUE(limits.Open(key_, "Limits", KEY_ALL_ACCESS));
    // The name needs 130 bytes with its NUL and the walk offers 129. The same error must come back
    // from the direct call and through DeleteSubKey.
    EXPECT_EQ(DeleteAllSubKeys(limits.GetKey()), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_FALSE(key_.DeleteSubKey("Limits", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    std::string name;
    DWORD index = 0;
    // EnumSubKey reads up to 512 characters, so it can show the name the walk could not.
    // DeleteSubKey gave up before its own RegDeleteKey, so "Limits" is still there too.
    EXPECT_TRUE(limits.EnumSubKey(index, name)); // still there
    EXPECT_EQ(name, tooLong);
}

} // namespace
