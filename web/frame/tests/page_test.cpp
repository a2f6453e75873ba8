// The template renderer: markers, repeated blocks, and which files it opens.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "web/frame/page.h"
#include "web/frame/tests/fake_block.h"

namespace {

using webframe::CWebPage;
using webframe::ListCursor;
using webframe::TemplateFile;

// Values A, B and " A" (a leading blank is part of the name), and a list.
class SamplePage : public CWebPage {
  public:
    std::vector<std::string> items;
    // A name arrives without the blanks before its closing mark but with any leading one, so " A"
    // matches no branch and falls through to the empty value at the end.
    std::string GetValue(std::string_view name, TemplateFile* file) override {
        if (name == "A")
            return "1";
        if (name == "B")
            return "2";
        if (name == "ItemListBegin") {
            // The two list markers print nothing themselves. They are called for their effect on
            // the cursor and the template file, which makes the lines between them come out once
            // per item.
            cursor.Begin(items, file);
            return "";
        }
        if (name == "ItemListName")
            return cursor.Current();
        if (name == "ItemListEnd") {
            cursor.End(file);
            return "";
        }
        return "";
    }
    // This text is in none of the template files, so the file cases can tell a fallback from a
    // rendered template.
    void WriteDefaultPage(webframe::WebRequest& request) override { request.write("built-in"); }
    ListCursor cursor;
};

std::string render(SamplePage& page, const std::string& text) {
    std::string out;
    webframe::RenderTemplateText(page, text, out);
    return out;
}

// A marker that is not closed swallows the rest of its line but not the line end, hence
// "before\n". A last line without a line end gains one.
TEST(RenderTemplate, Markers) {
    struct Case {
        const char* label;
        const char* in;
        const char* out;
    } cases[] = {
        {"two markers, blanks before -->", "x<!--Template#A   -->y<!--Template#B-->z\n", "x1y2z\n"},
        {"no closing -->", "before<!--Template#A and the rest\n", "before\n"},
        {"a leading blank is part of the name", "[<!--Template# A-->]\n", "[]\n"},
        {"unknown name", "[<!--Template#Nope-->]\n", "[]\n"},
        {"a last line without line end", "a\nb<!--Template#B-->", "a\nb2\n"},
        {"case-sensitive marker", "<!--template#A-->\n", "<!--template#A-->\n"},
    };
    for (const Case& c : cases) {
        SamplePage page;
        EXPECT_EQ(render(page, c.in), c.out) << c.label;
    }
}

TEST(RenderTemplate, RepeatedBlocks) {
    SamplePage page;
    page.items = {"a", "b", "c"};
    // A block over several lines; text after the end marker repeats with it.
    std::string text = "<UL><!--Template#ItemListBegin-->\n"
                       "<LI><!--Template#ItemListName-->\n"
                       "</LI><!--Template#ItemListEnd-->|\n"
                       "after <!--Template#ItemListName-->.\n";
    // The begin marker's own line comes out once and repetition starts on the line after it. With
    // a, b and c, the two lines from the item to the bar appear three times; past the end marker
    // the item name is empty again.
    EXPECT_EQ(render(page, text), "<UL>\n<LI>a\n</LI>|\n<LI>b\n</LI>|\n<LI>c\n</LI>|\nafter .\n");

    // An empty list renders the block once with an empty item.
    SamplePage empty;
    EXPECT_EQ(render(empty, text), "<UL>\n<LI>\n</LI>|\nafter .\n");

    // An item value outside a block is empty.
    SamplePage outside;
    // The list has an item here, so the empty result comes from no block having begun, not from an
    // empty list.
    outside.items = {"a"};
    EXPECT_EQ(render(outside, "[<!--Template#ItemListName-->]\n"), "[]\n");
}

TEST(RenderTemplate, OpensOnlyRegularTemplateFilesOfTheTable) {
    std::string folder = mvtest::makeTempDir() + "/";
    mvtest::writeFile(folder + "Login.htm", "from file <!--Template#A-->\n");
    // This file exists, so getting the built-in page for it shows that the name itself is checked,
    // not just whether a file is there.
    mvtest::writeFile(folder + "Other.htm", "not a page template\n");
    mvtest::writeFile(folder + "secret.txt", "secret\n");
    // The target is an ordinary readable file, so following the link would show up as "secret" in
    // the output. Setup is asserted because without the link the name would merely be missing, and
    // the case would pass without testing anything.
    ASSERT_EQ(symlink((folder + "secret.txt").c_str(), (folder + "Server.htm").c_str()), 0);
    ASSERT_EQ(mkdir((folder + "Report.htm").c_str(), 0700), 0);
    struct Case {
        const char* label;
        std::string folder;
        const char* file;
        const char* out;
    } cases[] = {
        {"a template", folder, "Login.htm", "from file 1\n"},
        {"missing", folder, "Error.htm", "built-in"},
        {"not a name of the table", folder, "Other.htm", "built-in"},
        {"a path out of the folder", folder, "../Login.htm", "built-in"},
        {"a symbolic link", folder, "Server.htm", "built-in"},
        {"a directory", folder, "Report.htm", "built-in"},
        {"no template folder", "", "Login.htm", "built-in"},
    };
    for (const Case& c : cases) {
        SamplePage page;
        webtest::FakeRequest fake;
        webframe::WebRequest request(fake.prepare());
        webframe::RenderTemplate(page, request, c.folder, c.file);
        // The page text sits in the request's buffer until send() hands it to the fake host, so
        // the comparison must come after this call.
        request.send();
        EXPECT_EQ(fake.out, c.out) << c.label;
    }
    mvtest::removeTree(folder);
}

} // namespace
