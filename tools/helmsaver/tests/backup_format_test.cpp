// The backup's text form: value lines both ways and the reader's refusals.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tools/helmsaver/backup_format.h"

namespace {

using namespace helmsaver;

// Checks the backup text in both directions on in-memory records; no test here opens a registry
// key. valueLine and writeSection turn records into text, and parseBackup turns text into sections
// or into a refusal with an error, a line and a text to show. The tests are tables of cases run
// through one loop, and readBack lets a lone value line go through the whole parser by wrapping it
// in a section. Each parse is given kKeys, the top-level names it accepts: a section outside that
// list is refused as UnexpectedKey.
const std::vector<std::string> kKeys = {
    "Software\\Tellane\\Mervane", "SYSTEM\\CurrentControlSet\\Services\\Fetchgate\\Parameters"};

// Copies the number's four bytes in memory order, so on a little-endian machine 7 gives 07 00 00
// 00. The length matters as much as the bytes: a REG_DWORD of another size, such as the two bytes
// of "Short", is written as hex(4) and not as a decimal.
std::string dword(DWORD n) {
    return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}

// The size is passed because a string built from the literal alone would stop at the first NUL.
// The count takes in the NULs that belong to the value: "a b\0" is 4, three characters and one
// terminator.
std::string bytes(const char* data, size_t size) {
    return std::string(data, size);
}

// The value read back from one section holding only its line.
std::vector<Value> readBack(const std::string& line) {
    ParseResult r = parseBackup(
        "[Software\\Tellane\\Mervane]\n" + line + "\n[/Software\\Tellane\\Mervane]\n", kKeys);
    // EXPECT and not ASSERT, as a fatal assertion can only return from a void function.
    EXPECT_EQ(r.refusal, Refusal::None) << line;
    // After a refusal there may be no section to index. The empty list then fails the caller's
    // size check instead of being read out of range.
    return r.sections.empty() ? std::vector<Value>{} : r.sections[0].values;
}

// The form of the right-hand side carries the type: one quoted string is REG_SZ, a quoted list
// ended by "" is REG_MULTI_SZ, a decimal is REG_DWORD, hex: is REG_BINARY and hex(n): names type
// n. "Inner" holds a NUL inside a REG_SZ, which quotes could not give back, so it becomes
// hex(1):61006200.
TEST(BackupFormat, ValuesAreWrittenAndReadBackExactly) {
    struct Case {
        Value value;
        std::string line;
    } cases[] = {
        {{"Max Size", REG_SZ, bytes("a b\0", 4)}, "Max%20Size = \"a b\""},
        {{"Q", REG_SZ, bytes("say \"50%\"\0", 10)}, "Q = \"say %2250%25%22\""},
        {{"Text", REG_SZ, bytes("one\r\ntwo\0", 9)}, "Text = \"one%0D%0Atwo\""},
        {{"Empty", REG_SZ, bytes("\0", 1)}, "Empty = \"\""},
        {{"None", REG_MULTI_SZ, bytes("\0", 1)}, "None = \"\" \"\""},
        {{"List", REG_MULTI_SZ, bytes("x\0y\0\0", 5)}, "List = \"x\" \"y\" \"\""},
        {{"All", REG_DWORD, dword(4294967295u)}, "All = 4294967295"},
        {{"", REG_SZ, bytes("default\0", 8)}, " = \"default\""},
        {{"a\\b=c%", REG_SZ, bytes("\xE9\x80\0", 3)}, "a%5Cb%3Dc%25 = \"\xE9\x80\""},
        // A name opening with "[" would open a section.
        {{"[b]", REG_SZ, bytes("v\0", 2)}, "%5Bb] = \"v\""},
        {{"[/x", REG_DWORD, dword(1)}, "%5B/x = 1"},
        {{"Blob", REG_BINARY, bytes("\0\x01\xFF", 3)}, "Blob = hex:0001FF"},
        {{"NoBytes", REG_BINARY, ""}, "NoBytes = hex:"},
        {{"Expand", REG_EXPAND_SZ, bytes("%X%\0", 4)}, "Expand = hex(2):25582500"},
        // Bytes without their type's shape keep their type number.
        {{"NoNul", REG_SZ, "ab"}, "NoNul = hex(1):6162"},
        {{"Inner", REG_SZ, bytes("a\0b\0", 4)}, "Inner = hex(1):61006200"},
        {{"Short", REG_DWORD, "ab"}, "Short = hex(4):6162"},
        {{"Gap", REG_MULTI_SZ, bytes("a\0\0b\0\0", 6)}, "Gap = hex(7):610000620000"},
        {{"Two", REG_MULTI_SZ, bytes("\0\0", 2)}, "Two = hex(7):0000"},
        {{"Q", REG_QWORD, bytes("\x01\0\0\0\0\0\0\0", 8)}, "Q = hex(11):0100000000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valueLine(c.value), c.line);
        std::vector<Value> back = readBack(c.line);
        // Fatal, because the lines below index back[0].
        ASSERT_EQ(back.size(), 1u) << c.line;
        EXPECT_EQ(back[0].name, c.value.name) << c.line;
        EXPECT_EQ(back[0].type, c.value.type) << c.line;
        // Compares length and embedded NULs too, so a lost terminator fails here.
        EXPECT_EQ(back[0].data, c.value.data) << c.line;
    }
}

// Reading only: the writer need not produce these spellings, so valueLine is not called. In
// "%4g%41" the first percent sign has no two hex digits after it and stays as it is, while %41
// becomes A, giving the five bytes %4gA and NUL.
TEST(BackupFormat, ReaderTakesTheWritersFormsLooselySpaced) {
    struct Case {
        std::string line;
        std::string name;
        DWORD type;
        std::string data;
    } cases[] = {
        {"N = \"%4g%41\"", "N", REG_SZ, bytes("%4gA\0", 5)},
        {"\tN\t=\t7\t", "N", REG_DWORD, dword(7)},
        {"N = 007", "N", REG_DWORD, dword(7)},
        {"N = \"x\"\t\"y\"  \"\"  ", "N", REG_MULTI_SZ, bytes("x\0y\0\0", 5)},
        {"Max Size = 1", "Max Size", REG_DWORD, dword(1)},
        {"\"q\" = 1", "\"q\"", REG_DWORD, dword(1)}, // quotes are no special bytes in names
        {"= 5", "", REG_DWORD, dword(5)},            // the unnamed value, as written
    };
    for (const Case& c : cases) {
        std::vector<Value> back = readBack(c.line);
        ASSERT_EQ(back.size(), 1u) << c.line;
        EXPECT_EQ(back[0].name, c.name) << c.line;
        EXPECT_EQ(back[0].type, c.type) << c.line;
        EXPECT_EQ(back[0].data, c.data) << c.line;
    }
}

TEST(BackupFormat, SectionsNestAndKeyNamesSurviveTheirSpecialBytes) {
    // The braces give the name, then the values, then the subkeys, each subkey being a record of
    // the same shape.
    KeyRecord top{"Software\\Tellane\\Mervane",
                  {{"Mode", REG_SZ, bytes("a b\0", 4)}, {"Limit", REG_DWORD, dword(5)}},
                  {{"Lists", {{"Names", REG_MULTI_SZ, bytes("x\0y\0\0", 5)}}, {}}}};
    std::string text;
    writeSection(top, text);
    // A key's values come before its subkeys, since a value line after [Lists] would belong to
    // Lists. A subkey's bracket line holds its own name and no path; its place between the
    // parent's lines gives the nesting.
    EXPECT_EQ(text, "\r\n[Software\\Tellane\\Mervane]\r\n\r\nMode = \"a b\"\r\nLimit = 5\r\n"
                    "\r\n[Lists]\r\n\r\nNames = \"x\" \"y\" \"\"\r\n\r\n[/Lists]\r\n"
                    "\r\n[/Software\\Tellane\\Mervane]\r\n");

    // Blanks at both ends, brackets, a percent sign and a name ending in the bracket that closes a
    // section line. Only the names read back are checked, not how they are escaped.
    KeyRecord odd{"Software\\Tellane\\Mervane", {}, {{" a[b]% ", {}, {{"x]", {}, {}}}}}};
    text.clear();
    writeSection(odd, text);
    ParseResult r = parseBackup(text, kKeys);
    ASSERT_EQ(r.refusal, Refusal::None);
    ASSERT_EQ(r.sections.size(), 1u);
    ASSERT_EQ(r.sections[0].subkeys.size(), 1u);
    EXPECT_EQ(r.sections[0].subkeys[0].name, " a[b]% ");
    ASSERT_EQ(r.sections[0].subkeys[0].subkeys.size(), 1u);
    EXPECT_EQ(r.sections[0].subkeys[0].subkeys[0].name, "x]");

    // Top-level names compare without case and take the table's spelling.
    r = parseBackup("[software\\tellane\\MERVANE] \t\n[/SOFTWARE\\Tellane\\Mervane]\n", kKeys);
    // The opening and closing lines differ in case from each other as well as from kKeys, and
    // blanks after the bracket are accepted.
    ASSERT_EQ(r.sections.size(), 1u);
    EXPECT_EQ(r.sections[0].name, "Software\\Tellane\\Mervane");
}

// A fault inside a saved key is a BadSection whose text is the top-level key, even when a subkey
// holds the fault; the line number points to the exact place. Outside a section the text is the
// stray line, trimmed, or the unknown key's name.
TEST(BackupFormat, DamagedFilesAreRefusedWithTheirLine) {
    struct Case {
        std::string file;
        Refusal refusal;
        // ERROR_HANDLE_EOF marks a file that ends with a section still open; the other refusals
        // give ERROR_INVALID_DATA.
        DWORD error;
        // Counted from 1 with blank lines included. For a file that ends too early it is the last
        // line, 5 in the first case.
        int line;
        std::string what;
    };
    std::vector<Case> cases = {
        {"\n[Software\\Tellane\\Mervane]\nA = 1\n[Sub]\nB = 2\n", Refusal::BadSection,
         ERROR_HANDLE_EOF, 5, "Software\\Tellane\\Mervane"},
        {"[Software\\Tellane\\Mervane]\n[/software\\tellane\\mervane]\n  stray text  \n",
         Refusal::UnexpectedLine, ERROR_INVALID_DATA, 3, "stray text"},
        {"\n\n[/Software\\Tellane\\Mervane]\n", Refusal::UnexpectedLine, ERROR_INVALID_DATA, 3,
         "[/Software\\Tellane\\Mervane]"},
        {"[Software\\Other]\n[/Software\\Other]\n", Refusal::UnexpectedKey, ERROR_INVALID_DATA, 1,
         "Software\\Other"},
        // What a refusal shows carries no control byte to the terminal.
        {"\x1b]0;owned\x07 \x1b[2J\n", Refusal::UnexpectedLine, ERROR_INVALID_DATA, 1,
         "%1B]0;owned%07 %1B[2J"},
        {"[Software\\%1B[31mRed]\n", Refusal::UnexpectedKey, ERROR_INVALID_DATA, 1,
         "Software\\%1B[31mRed"},
        {"[Software\\Tellane\\Mervane]\n[ ]\n[/]\n[/]\n", Refusal::BadSection, ERROR_INVALID_DATA,
         2, "Software\\Tellane\\Mervane"},
        {"[Software\\Tellane\\Mervane]\nB = hex:ABC\n[/]\n", Refusal::BadSection,
         ERROR_INVALID_DATA, 2, "Software\\Tellane\\Mervane"},
        {"[Software\\Tellane\\Mervane]\nB = hex(x):00\n[/]\n", Refusal::BadSection,
         ERROR_INVALID_DATA, 2, "Software\\Tellane\\Mervane"},
        // A number past 32 bits, and a subkey name that is a path or a step up.
        {"[Software\\Tellane\\Mervane]\nA = 1\nN = 4294967296\n[/]\n", Refusal::BadSection,
         ERROR_INVALID_DATA, 3, "Software\\Tellane\\Mervane"},
        {"[Software\\Tellane\\Mervane]\nN = 99999999999999999999\n[/]\n", Refusal::BadSection,
         ERROR_INVALID_DATA, 2, "Software\\Tellane\\Mervane"},
        {"[Software\\Tellane\\Mervane]\n[Sub]\n[..\\..]\n[/]\n[/]\n[/]\n", Refusal::BadSection,
         ERROR_INVALID_DATA, 3, "Software\\Tellane\\Mervane"},
        {"[Software\\Tellane\\Mervane]\n[a%5Cb]\n[/]\n[/]\n", Refusal::BadSection,
         ERROR_INVALID_DATA, 2, "Software\\Tellane\\Mervane"},
        {"[Software\\Tellane\\Mervane]\n[..]\n[/]\n[/]\n", Refusal::BadSection, ERROR_INVALID_DATA,
         2, "Software\\Tellane\\Mervane"},
        {"[Software\\Tellane\\Mervane]\n[ . ]\n[/]\n[/]\n", Refusal::BadSection, ERROR_INVALID_DATA,
         2, "Software\\Tellane\\Mervane"},
    };
    // Subkeys nest 511 deep below a saved key, no deeper.
    auto nested = [](int levels) {
        std::string text = "[Software\\Tellane\\Mervane]\n";
        for (int i = 0; i < levels; ++i)
            text += "[k]\n";
        // Every level is closed again, so that depth is the only thing left to refuse and not an
        // early end of file.
        for (int i = 0; i < levels; ++i)
            text += "[/k]\n";
        return text + "[/Software\\Tellane\\Mervane]\n";
    };
    // The saved key itself counts as a level, hence one subkey less than kMaxDepth is the deepest
    // tree accepted.
    EXPECT_EQ(parseBackup(nested(kMaxDepth - 1), kKeys).refusal, Refusal::None);
    cases.push_back({nested(kMaxDepth), Refusal::BadSection, ERROR_INVALID_DATA, kMaxDepth + 1,
                     "Software\\Tellane\\Mervane"});
    for (const Case& c : cases) {
        ParseResult r = parseBackup(c.file, kKeys);
        EXPECT_EQ(r.refusal, c.refusal) << c.file;
        EXPECT_EQ(r.error, c.error) << c.file;
        EXPECT_EQ(r.line, c.line) << c.file;
        EXPECT_EQ(r.what, c.what) << c.file;
    }
}

} // namespace
