// Registering, describing and de-registering servers through the console's
// commands and dialog 134, on the offscreen platform over a private root.
#include <sys/stat.h>

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "admin/helmdesk/tests/console_fixture.h"
#include "testkit/testkit.h"

namespace {

using helmdesktest::Console;

// Drives the console through registering a server, changing its comment and removing it, comparing
// the tree with the stored key after each stage. The helper here runs mvreg as a separate process
// and takes exit code 0 to mean the key exists, so storage is judged from outside the console. The
// fixture seeds its root and plug-ins before starting the console; a command then opens a dialog,
// a driver fills it in, and the console settles before the tree is read.
bool registered(const std::string& name) {
    return mvtest::runProgram({mvtest::binDir() + "/mvreg", "query",
                               "HKCU\\Software\\Tellane\\Mervane\\RegisteredServers\\" + name}) ==
           0;
}

class RegisterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug1"});
        mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
        ASSERT_TRUE(console_.start());
    }
    // The driver acts on the dialog while RunCommand is still busy with it; settling afterwards
    // lets callers look at the tree straight away.
    void run(unsigned id, const std::function<void(QDialog*)>& drive) {
        helmtest::runDriven(
            [&] {
                console_.frame()->RunCommand(id);
                return 0;
            },
            drive);
        console_.settle();
    }
    // Compares the whole label, comment included, so "remote1 (lab)" no longer matches once the
    // comment is "bench". Null when no top-level row fits.
    QTreeWidgetItem* node(const QString& text) const {
        for (int i = 0; i < console_.view()->topLevelItemCount(); ++i)
            if (console_.server(i)->text(0) == text)
                return console_.server(i);
        return nullptr;
    }
    // Dialog 134 filled in and confirmed.
    void registerServer(const QString& typed, const QString& comment) {
        run(32777, [&](QDialog* d) {
            QTest::keyClicks(d->findChild<QLineEdit*>("1005"), typed);
            QTest::keyClicks(d->findChild<QLineEdit*>("1007"), comment);
            helmtest::click(d, "1");
        });
    }

    // Members are destroyed in reverse order, so the console goes before the box recorder, the
    // plug-in folder and the root it works on.
    mvtest::TempRoot root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    helmtest::BoxRecorder boxes_{mvgui::kIdCancel};
    Console console_;
};

TEST_F(RegisterTest, RegistersDescribesAndDeregisters) {
    int beeps = mvgui::beepCount();
    QString shown;
    run(32777, [&](QDialog* d) {
        EXPECT_EQ(d->objectName(), "CRegisterServerDlg");
        auto* name = d->findChild<QLineEdit*>("1005");
        // The blank is typed on purpose: the edit refuses it with a beep, leaving "remote1".
        QTest::keyClicks(name, "remote 1");
        shown = name->text();
        QTest::keyClicks(d->findChild<QLineEdit*>("1007"), " lab ");
        std::string folder = mvtest::buildDir() + "/screenshots";
        mkdir(folder.c_str(), 0755);
        d->grab().save(QString::fromStdString(folder + "/helmdesk-register.png"));
        helmtest::click(d, "1");
    });
    EXPECT_EQ(shown, "remote1");
    EXPECT_EQ(mvgui::beepCount() - beeps, 1) << "one beep for the blank";
    QTreeWidgetItem* remote = node("remote1 (lab)");
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(console_.view()->currentItem(), remote) << "the new node is selected";
    EXPECT_TRUE(registered("remote1"));

    // The same name in other letters: refused, nothing new stored or shown.
    int nodes = console_.view()->topLevelItemCount();
    registerServer("REMOTE1", "other");
    ASSERT_EQ(boxes_.texts.size(), 1u);
    EXPECT_EQ(boxes_.texts[0], "\"REMOTE1\" is already registered.");
    EXPECT_EQ(console_.view()->topLevelItemCount(), nodes);

    // Cancel after typing registers nothing; OK on an empty name neither.
    run(32777, [&](QDialog* d) {
        QTest::keyClicks(d->findChild<QLineEdit*>("1005"), "other");
        helmtest::click(d, "2");
    });
    // Blanks are refused in the name edit, so three of them leave it empty when OK is clicked.
    registerServer("   ", "x");
    EXPECT_FALSE(registered("other"));
    EXPECT_EQ(console_.view()->topLevelItemCount(), nodes);

    // Editing the comment: the name is fixed.
    console_.select(remote);
    run(32844, [&](QDialog* d) {
        EXPECT_FALSE(d->findChild<QLineEdit*>("1005")->isEnabled());
        EXPECT_FALSE(d->findChild<QPushButton*>("1006")->isEnabled());
        EXPECT_EQ(d->findChild<QLineEdit*>("1007")->text(), "lab");
        auto* comment = d->findChild<QLineEdit*>("1007");
        // Selecting first makes the typing replace "lab" instead of adding to it.
        comment->selectAll();
        QTest::keyClicks(comment, "bench");
        helmtest::click(d, "1");
    });
    EXPECT_EQ(remote->text(0), "remote1 (bench)");

    // De-register: Cancel keeps it, OK removes key and node.
    console_.select(remote);
    // The driver has nothing to do, since the question is a box that boxes_ answers with Cancel.
    run(32778, [](QDialog*) {});
    EXPECT_EQ(boxes_.texts.back(),
              "Are you sure you want to remove remote1 from the list of mail servers you are "
              "managing?");
    EXPECT_TRUE(registered("remote1"));
    ASSERT_NE(node("remote1 (bench)"), nullptr);
    {
        // Answers OK within this block only, which takes the deletion through.
        helmtest::BoxRecorder yes(mvgui::kIdOk);
        console_.select(node("remote1 (bench)"));
        QTest::keyClick(console_.view(), Qt::Key_Delete);
    }
    EXPECT_FALSE(registered("remote1"));
    // Looked up by text, because the pointer in remote must not be used once its row is gone.
    EXPECT_EQ(node("remote1 (bench)"), nullptr);
}

} // namespace
