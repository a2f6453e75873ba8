// Dialog 183 run by a server node's first expansion, on the offscreen
// platform over a private root: converting one name each way, Escape after
// a conversion, and the buttons by list and format version.
#include <sys/stat.h>

#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include "admin/helmdesk/tests/console_fixture.h"
#include "testkit/testkit.h"

namespace {

using helmdesktest::Console;

// What mvreg says of a key below the product key (a value, or the subkeys).
std::string mvreg(const std::string& command, const std::string& key,
                  const std::string& value = "") {
    // Runs the tool as a separate process, so the checks see what is really stored and not what
    // the console holds in memory. The exit status is dropped; a failed query shows up as output
    // that does not match.
    std::vector<std::string> argv{mvtest::binDir() + "/mvreg", command,
                                  "HKLM\\" + mvtest::productKey(key)};
    if (!value.empty())
        argv.push_back(value);
    std::string out;
    mvtest::runProgram(argv, &out);
    return out;
}

// Returns the rows in display order, so comparing the result also checks the sorting. A dialog
// without the list gives an empty result instead of a crash.
QStringList listed(QDialog* dialog) {
    auto* list = dialog->findChild<QListWidget*>("1000");
    QStringList texts;
    for (int i = 0; list != nullptr && i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

// Selects the one name, then presses the button.
void convert(QDialog* dialog, const QString& name, const char* button) {
    auto* list = dialog->findChild<QListWidget*>("1000");
    // The buttons act on the selection, so anything still selected from before would be converted
    // along with this name.
    list->clearSelection();
    QList<QListWidgetItem*> found = list->findItems(name, Qt::MatchExactly);
    // A fatal check leaves this helper before found[0] is used; it does not end the calling test.
    ASSERT_EQ(found.size(), 1) << name.toStdString();
    found[0]->setSelected(true);
    helmtest::click(dialog, button);
}

class ConvertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug1"});
        mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
    }
    void storeNames(const std::vector<std::string>& names) {
        std::vector<std::string> argv{mvtest::binDir() + "/mvreg", "set",
                                      "HKLM\\" + mvtest::productKey(), "DomainNamesAreLocal",
                                      "multi_sz"};
        // Each name is an argument of its own after the type, and becomes one string of the value.
        argv.insert(argv.end(), names.begin(), names.end());
        ASSERT_EQ(mvtest::runProgram(argv), 0);
    }
    // Expands the server node; drive gets dialog 183 when it shows.
    bool expandServer(const std::function<void(QDialog*)>& drive) {
        // The answer of expand is carried out through this variable, because the lambda's return
        // value goes to runDriven. settle then runs before the caller looks at the tree.
        bool open = false;
        helmtest::runDriven(
            [&] {
                open = console_.expand(console_.server());
                return 0;
            },
            drive);
        console_.settle();
        return open;
    }
    // RunCommand is given no node, so the server has to be selected first. Afterwards the next
    // expansion offers the remaining names again, which the Escape test relies on.
    void reconnect() {
        console_.select(console_.server());
        console_.frame()->RunCommand(32851);
    }

    // Destruction runs from the bottom up: the console goes first, while the box recorder, the
    // plug-ins and the private root still exist.
    mvtest::TempRoot root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    helmtest::BoxRecorder boxes_;
    Console console_;
};

TEST_F(ConvertTest, ConvertsOneNameEachWayAndWritesTheRestBack) {
    storeNames({"d.test", "a.test", "MAIN.EXAMPLE", "b.test", "c.test", "e.test"});
    ASSERT_TRUE(console_.start());
    QStringList offered;
    ASSERT_TRUE(expandServer([&](QDialog* d) {
        EXPECT_EQ(d->objectName(), "CConvertDomainsDlg");
        offered = listed(d);
        // The checks further down show what each does: 1157 makes a domain, 1160 an alias, 1162 a
        // synonym, and 1158 just drops the name. 1159 is Continue.
        for (const char* id : {"1157", "1160", "1162", "1158"})
            EXPECT_TRUE(d->findChild<QPushButton*>(id)->isEnabled()) << id;
        std::string folder = mvtest::buildDir() + "/screenshots";
        // The result is ignored because the folder may be there from an earlier run. The picture
        // is taken before any conversion, so it shows the full list.
        mkdir(folder.c_str(), 0755);
        d->grab().save(QString::fromStdString(folder + "/helmdesk-convert.png"));
        convert(d, "a.test", "1157");
        convert(d, "b.test", "1160");
        convert(d, "c.test", "1162");
        convert(d, "d.test", "1158");
        // Each conversion takes its name off the list at once, so four of the five offered names
        // are gone before Continue is pressed.
        EXPECT_EQ(listed(d), QStringList{"e.test"});
        helmtest::click(d, "1159");
    })) << (boxes_.texts.empty() ? "" : boxes_.texts[0]);
    EXPECT_EQ(offered, (QStringList{"a.test", "b.test", "c.test", "d.test", "e.test"}))
        << "sorted, without the default domain";
    EXPECT_TRUE(boxes_.texts.empty()) << boxes_.texts.front();

    // MAIN.EXAMPLE has gone from the stored value too, although it was never offered: after a
    // change, what is written back is the list as shown.
    EXPECT_EQ(mvreg("query", "", "DomainNamesAreLocal"), "e.test\n");
    // The newline pins the end of the name, so a longer key that merely contains a.test does not
    // match.
    EXPECT_NE(mvreg("keys", "Domains").find("a.test\n"), std::string::npos);
    EXPECT_NE(mvreg("query", "DomainSynonyms").find("\"c.test\""), std::string::npos);
    EXPECT_EQ(mvreg("query", "Aliases\\1", "Alias"), "*@b.test\n");
    EXPECT_EQ(mvreg("query", "Aliases\\1", "MappedTo"), "*\n");
    // A single numbered key shows that the other three actions added no alias.
    EXPECT_EQ(mvreg("keys", "Aliases"), "1\n");
    EXPECT_EQ(mvreg("keys", "Domains").find("d.test"), std::string::npos);
    EXPECT_NE(Console::child(console_.server(), "Domains"), nullptr) << "the expansion went on";
}

TEST_F(ConvertTest, EscapeAfterAnAliasKeepsItConvertedOnce) {
    storeNames({"x.test", "y.test"});
    ASSERT_TRUE(console_.start());
    ASSERT_TRUE(expandServer([&](QDialog* d) {
        convert(d, "x.test", "1160");
        // Escape must still store the shortened list. If x.test stayed in it, the next expansion
        // would offer it again and a second conversion could add a duplicate alias.
        QTest::keyClick(d, Qt::Key_Escape);
    }));
    EXPECT_EQ(mvreg("query", "", "DomainNamesAreLocal"), "y.test\n");

    reconnect();
    QStringList offered;
    ASSERT_TRUE(expandServer([&](QDialog* d) {
        offered = listed(d);
        QTest::keyClick(d, Qt::Key_Escape);
    }));
    EXPECT_EQ(offered, QStringList{"y.test"});
    // The second dialog was closed without a conversion, so the table must be just as the first
    // one left it.
    EXPECT_EQ(mvreg("keys", "Aliases"), "1\n") << "exactly one alias";
    EXPECT_EQ(mvreg("query", "Aliases\\1", "Alias"), "*@x.test\n");
    EXPECT_EQ(mvreg("query", "", "DomainNamesAreLocal"), "y.test\n");
}

TEST_F(ConvertTest, ButtonsFollowTheListAndTheFormatVersion) {
    // With the default domain as the sole name the dialog still opens, but its list is empty and
    // the four action buttons are off. Under version 2 a name is offered, yet the synonym button
    // stays off.
    struct Case {
        DWORD version;
        std::vector<std::string> names;
        QStringList offered;
        bool actions, synonyms; // enabled
    } cases[] = {
        {3, {"Main.Example"}, {}, false, false},
        {2, {"a.test"}, {"a.test"}, true, false},
    };
    for (const Case& c : cases) {
        mvtest::setDword(mvtest::productKey(), "RegistryFormatVersion", c.version);
        storeNames(c.names);
        // A new console for each case, started after the version and names are stored, so nothing
        // carries over from the case before.
        Console console;
        ASSERT_TRUE(console.start());
        // The checks sit in the driver, which does not run if no dialog appears. Without this flag
        // such a case would pass unnoticed.
        bool shown = false;
        helmtest::runDriven(
            [&] {
                EXPECT_TRUE(console.expand(console.server()));
                return 0;
            },
            [&](QDialog* d) {
                shown = true;
                EXPECT_EQ(listed(d), c.offered);
                for (const char* id : {"1157", "1160", "1158"})
                    EXPECT_EQ(d->findChild<QPushButton*>(id)->isEnabled(), c.actions) << id;
                EXPECT_EQ(d->findChild<QPushButton*>("1162")->isEnabled(), c.synonyms);
                helmtest::click(d, "1159");
            });
        EXPECT_TRUE(shown) << c.version;
        // The tool prints one name per line. For the first case this is Main.Example, which stays
        // stored here because nothing was converted.
        std::string expected;
        for (const std::string& name : c.names)
            expected += name + "\n";
        EXPECT_EQ(mvreg("query", "", "DomainNamesAreLocal"), expected)
            << "Continue without a change writes nothing";
        console.quit();
    }
}

} // namespace
