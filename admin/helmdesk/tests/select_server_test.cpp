// Dialog 151, opened by dialog 134's Browse in the console, over a private
// Avahi daemon and over none.
#include <sys/stat.h>

#include <functional>

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "admin/helmdesk/model/dns_sd_browse.h"
#include "admin/helmdesk/tests/console_fixture.h"
#include "admin/helmdesk/tests/private_avahi.h"
#include "testkit/testkit.h"

namespace {

using helmdesktest::Console;
using helmdesktest::PrivateAvahi;

// Tests the server browser that the registration dialog opens, once with a daemon announcing hosts
// and once with none. Control is nested: browse() runs the register command, its driver clicks
// Browse, and a timer catches the second modal dialog and hands it to the test's own driver.
// Whatever that driver picks comes back as the text of the name edit. The two derived fixtures
// differ only in the daemon mode they pass down. The helper here lists the labels of direct
// children, in tree order.
QStringList texts(const QTreeWidgetItem* parent) {
    QStringList out;
    for (int i = 0; i < parent->childCount(); ++i)
        out << parent->child(i)->text(0);
    return out;
}

// Searches every depth, as hosts stand at the top level and the lab domain lies under the network
// node. It finds only rows that already exist, so a parent filled on expansion has to be expanded
// first. Null when nothing matches.
QTreeWidgetItem* find(QTreeWidget* tree, const QString& text) {
    QList<QTreeWidgetItem*> found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
}

class SelectServerTest : public ::testing::Test {
  protected:
    // The mode comes through the constructor because avahi_ is a member, built before SetUp runs.
    explicit SelectServerTest(PrivateAvahi::Mode mode) : avahi_(mode) {}
    // Starting the console is left to each test, so that the first one can skip or publish its
    // announcements beforehand.
    void SetUp() override {
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug1"});
        mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
    }
    // Register new server, Browse: drive gets dialog 151; answers the name
    // edit's text once it has closed (the registration is then cancelled).
    QString browse(const std::function<void(QDialog*)>& drive) {
        QString name;
        helmtest::runDriven(
            [&] {
                console_.frame()->RunCommand(32777);
                return 0;
            },
            [&](QDialog* registration) {
                // Clicking Browse does not return until dialog 151 closes, so the timer has to be
                // running before the click and fires inside that dialog's event loop.
                QTimer poll;
                poll.setInterval(5);
                QObject::connect(&poll, &QTimer::timeout, [&] {
                    QWidget* modal = QApplication::activeModalWidget();
                    // Until dialog 151 is up, the active modal widget can be the registration
                    // dialog itself; such a tick returns and the next one, 5 ms later, looks
                    // again.
                    if (modal == nullptr || modal->objectName() != "CSelectServerDlg" ||
                        !modal->isVisible())
                        return;
                    // Stopped before drive runs, so a tick that arrives meanwhile cannot enter it
                    // a second time.
                    poll.stop();
                    drive(static_cast<QDialog*>(modal));
                });
                poll.start();
                helmtest::click(registration, "1006");
                name = registration->findChild<QLineEdit*>("1005")->text();
                helmtest::click(registration, "2");
            });
        return name;
    }

    PrivateAvahi avahi_; // first: before anything of the test speaks D-Bus
    mvtest::TempRoot root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    helmtest::BoxRecorder boxes_{mvgui::kIdCancel};
    Console console_;
};

class BrowseAvahiTest : public SelectServerTest {
  protected:
    BrowseAvahiTest() : SelectServerTest(PrivateAvahi::kRunning) {}
};

class BrowseNoDaemonTest : public SelectServerTest {
  protected:
    BrowseNoDaemonTest() : SelectServerTest(PrivateAvahi::kAbsent) {}
};

TEST_F(BrowseAvahiTest, ListsEachAnnouncedHostOnceAndFillsTheName) {
    if (!avahi_.available())
        GTEST_SKIP() << avahi_.reason();
    // alpha.local is announced under two service types and must appear once. The name with a
    // leading dash, the name with a blank and the _http service must not appear at all.
    // delta.lab.test is in a domain of its own and belongs below the network node.
    ASSERT_TRUE(avahi_.publish({
        {"Alpha mail", "_mervane._tcp", "alpha.local", ""},
        {"Alpha shell", "_ssh._tcp", "alpha.local", ""},
        {"Beta mail", "_mervane._tcp", "beta.local", ""},
        {"Gamma", "_ssh._tcp", "gamma.local", ""},
        {"Trap", "_ssh._tcp", "-oProxyCommand=touch.local", ""},
        {"Blank", "_mervane._tcp", "bad name.local", ""},
        {"Web", "_http._tcp", "web.local", ""},
        {"Delta", "_ssh._tcp", "delta.lab.test", PrivateAvahi::kLabDomain},
    }));
    ASSERT_TRUE(console_.start());

    QStringList roots, domains, lab;
    // Both start at the opposite of the expected value, so the test fails if the driver never
    // runs.
    bool noticeShown = true, stayedOpen = false;
    QString picked = browse([&](QDialog* d) {
        EXPECT_EQ(d->windowTitle(), "Select a server to manage");
        auto* tree = d->findChild<QTreeWidget*>("1007");
        roots = texts(tree->invisibleRootItem());
        noticeShown = !d->findChild<QLabel*>("notice")->isHidden();
        QTreeWidgetItem* network = tree->topLevelItem(0);
        tree->expandItem(network);
        domains = texts(network);
        // If the domain is missing, lab stays empty and the comparison below reports it.
        if (QTreeWidgetItem* domain = find(tree, PrivateAvahi::kLabDomain)) {
            tree->expandItem(domain);
            lab = texts(domain);
        }
        // A domain is no server: OK keeps the dialog open.
        tree->setCurrentItem(network);
        helmtest::click(d, "1");
        stayedOpen = d->isVisible();
        tree->setCurrentItem(find(tree, "gamma.local"));
        std::string folder = mvtest::buildDir() + "/screenshots";
        mkdir(folder.c_str(), 0755);
        d->grab().save(QString::fromStdString(folder + "/helmdesk-browse.png"));
        helmtest::click(d, "1");
        // Reached with the dialog open only if OK was refused; without this Cancel the nested
        // event loop would never end.
        if (d->isVisible())
            helmtest::click(d, "2");
    });
    EXPECT_EQ(roots, (QStringList{"Entire Network", "alpha.local", "beta.local", "gamma.local"}))
        << "the hostile names and the other service type are not listed";
    EXPECT_FALSE(noticeShown);
    EXPECT_EQ(domains, (QStringList{PrivateAvahi::kLabDomain, "local"}));
    EXPECT_EQ(lab, QStringList{"delta.lab.test"});
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(picked, "gamma.local");
}

TEST_F(BrowseNoDaemonTest, OnlyThisMachineAndTheNotice) {
    ASSERT_TRUE(console_.start());
    QString self = QString::fromStdString(helmdesk::ThisHostName());
    QStringList roots;
    QString notice;
    // The value -1 tells a driver that never ran from the expected count of 0.
    int networkChildren = -1;
    QString picked = browse([&](QDialog* d) {
        auto* tree = d->findChild<QTreeWidget*>("1007");
        roots = texts(tree->invisibleRootItem());
        auto* label = d->findChild<QLabel*>("notice");
        // A hidden label counts as no text, so one comparison checks both visibility and wording.
        notice = label->isHidden() ? QString() : label->text();
        tree->expandItem(tree->topLevelItem(0));
        networkChildren = tree->topLevelItem(0)->childCount();
        // A double-click on a host chooses it.
        if (QTreeWidgetItem* host = find(tree, self)) {
            // The press that a real double click begins with, then the double click.
            QPoint at = tree->visualItemRect(host).center();
            // Mouse events go to the viewport because visualItemRect gives viewport coordinates.
            QTest::mousePress(tree->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
        }
        // Closes the dialog if the double click did not, so that a failure cannot hang the test.
        if (d->isVisible())
            helmtest::click(d, "2");
    });
    EXPECT_EQ(roots, (QStringList{"Entire Network", self}));
    EXPECT_EQ(notice, "Network browsing is not available: the Avahi daemon is not running.");
    EXPECT_EQ(networkChildren, 0);
    EXPECT_EQ(picked, self) << "a double click on a host chooses it";
}

} // namespace
