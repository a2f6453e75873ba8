// The alias and routing editors, the settings dialogs and the security
// sheet on the offscreen platform, driven as a person would; the security
// sheet's stored lists then decide what a real SMTP client may do.
#include <unistd.h>

#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "helmpanes.h"
#include "mervane.h"
#include "platform/gui/tests/dialog_driver.h"
#include "realmhub.h"
#include "testkit/service_process.h"
#include "testkit/testkit.h"

namespace {

const std::string kIntakegateKey = std::string(MV_SERVICES_KEY) + "\\Intakegate\\Parameters";

// Looks the field up by its object name, and gives null if the dialog has none of that name.
QLineEdit* edit(QWidget* dialog, const char* id) {
    return dialog->findChild<QLineEdit*>(id);
}

// Empties the field with the Delete key instead of clear(), so that an empty text also counts as
// typed by the user. The ASSERT leaves only this helper; the calling test goes on.
void type(QWidget* dialog, const char* id, const char* text) {
    QLineEdit* field = edit(dialog, id);
    ASSERT_NE(field, nullptr) << id;
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
}

// What mvreg shows of a value of the product key.
std::string mvregQuery(const std::string& key, const char* name) {
    std::string out;
    // The query runs in a process of its own, so its answer comes from the store and not from this
    // process's handles. A value that is missing shows up as text without the expected part.
    mvtest::runProgram({mvtest::binDir() + "/mvreg", "query", "HKLM\\" + key, name}, &out);
    return out;
}

// A fresh root, seeded keys for the two services and an open server handle for each test. The
// dialogs are opened through the exported functions, which answer 1 when something was stored and
// 2 when nothing was, and the stored values are read back afterwards.
class Dialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters"}, "example.test");
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override { CloseMailServer(server_); }
    // Loads the table through a handle of its own, so the rows come from what is stored and not
    // from anything the test's handle may hold. Each row is written as "alias=target".
    static std::vector<std::string> storedAliases() {
        ServerHandle* other = OpenMailServer(nullptr);
        std::vector<std::string> rows;
        AliasMappingNode* first = LoadAliasMapping(other);
        for (AliasMappingNode* node = first; node != nullptr; node = node->Next)
            rows.push_back(std::string(node->Alias) + "=" + node->MappedTo);
        // The rows hold copies of the text, so the list can be freed before they are returned.
        FreeAliasMapping(first);
        CloseMailServer(other);
        return rows;
    }

    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
};

TEST_F(Dialogs, AliasesAddedAndStoredAndATableSavedElsewhereIsAskedAbout) {
    // Every box is answered No. The question about the changed table depends on it, and the
    // earlier openings must raise no box, as the count at the end shows.
    helmtest::BoxRecorder boxes(mvgui::kIdNo);
    auto addAlias = [](QDialog* dialog, const char* alias, const char* target) {
        type(dialog, "1020", alias);
        type(dialog, "1021", target);
        EXPECT_EQ(dialog->findChild<QPushButton*>("1022")->text(), "Add");
        helmtest::click(dialog, "1022");
        // The fields are emptied after an alias has been added, ready for the next one.
        EXPECT_TRUE(edit(dialog, "1020")->text().isEmpty());
    };
    EXPECT_EQ(helmtest::runDriven([&] { return EditAliases(nullptr, server_); },
                                  [&](QDialog* dialog) {
                                      EXPECT_FALSE(dialog->windowTitle().contains("%1"));
                                      // The alias is kept in the dialog until OK stores the whole
                                      // table.
                                      addAlias(dialog, "sales@example.test", "ann@example.test");
                                      helmtest::click(dialog, "1");
                                  }),
              1);
    EXPECT_EQ(storedAliases(), (std::vector<std::string>{"sales@example.test=ann@example.test"}));
    // A second opening, with OK pressed on an untouched table: nothing is written and the answer
    // is 2.
    EXPECT_EQ(helmtest::runDriven([&] { return EditAliases(nullptr, server_); },
                                  [](QDialog* dialog) { helmtest::click(dialog, "1"); }),
              2)
        << "OK without a change";

    int result = helmtest::runDriven([&] { return EditAliases(nullptr, server_); },
                                     [&](QDialog* dialog) {
                                         // Gives the dialog a change of its own, because an OK
                                         // without one would end with 2 before any question.
                                         addAlias(dialog, "info@example.test", "bob@example.test");
                                         // The alias tool saves meanwhile.
                                         ServerHandle* tool = OpenMailServer(nullptr);
                                         // A null list stores an empty table. That takes away the
                                         // alias saved above, while the dialog still shows the
                                         // table as it was when it opened.
                                         ASSERT_TRUE(SaveAliasMapping(tool, nullptr));
                                         CloseMailServer(tool);
                                         // OK notices the other save and asks before replacing it.
                                         // No leaves both the stored table and the dialog as they
                                         // are, so the user can still choose Cancel.
                                         helmtest::click(dialog, "1");
                                         EXPECT_TRUE(dialog->isVisible()) << "No keeps it open";
                                         helmtest::click(dialog, "2");
                                     });
    EXPECT_EQ(result, 2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "The alias table was changed elsewhere since this dialog opened. "
                              "Replace it with this one?");
    EXPECT_TRUE(storedAliases().empty()) << "the other save stands";
}

TEST_F(Dialogs, ATableThatCannotBeLoadedOpensReadOnly) {
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS, &software),
              ERROR_SUCCESS);
    // The server handle was opened in SetUp and stays open, so the dialog does get a handle and
    // fails only when it loads the table.
    ASSERT_EQ(RegDeleteTree(software, "Tellane"), ERROR_SUCCESS); // taken away under the handle
    RegCloseKey(software);
    helmtest::BoxRecorder boxes;
    EXPECT_EQ(helmtest::runDriven([&] { return EditAliases(nullptr, server_); },
                                  [](QDialog* dialog) {
                                      // The entry field and button 1023 are both disabled, so
                                      // there is nothing to edit and OK can only answer 2. A table
                                      // that was not read must not be written over.
                                      EXPECT_FALSE(edit(dialog, "1020")->isEnabled());
                                      EXPECT_FALSE(
                                          dialog->findChild<QWidget*>("1023")->isEnabled());
                                      helmtest::click(dialog, "1");
                                  }),
              2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("The alias table could not be loaded; it is shown read-only.\n"
                                   "Error: ",
                                   0),
              0u)
        << boxes.texts[0];
}

TEST_F(Dialogs, RoutesStorePort25AsZeroAndAnnounceMasksWithoutRoutes) {
    helmtest::BoxRecorder boxes;
    int result = helmtest::runDriven(
        [&] { return EditRoutes(nullptr, server_); },
        [&](QDialog* dialog) {
            // Two masks are added, but only the second is given a route below, so the first must
            // be left out when the table is saved.
            for (const char* mask : {"lonely.test", "*.example.test"}) {
                // Selection and current row are both cleared, so that typing the second mask
                // starts a new entry and does not touch the first one.
                dialog->findChild<QTableView*>("1043")->clearSelection();
                dialog->findChild<QTableView*>("1043")->setCurrentIndex({});
                type(dialog, "1046", mask);
                helmtest::click(dialog, "1048");
                helmtest::click(dialog, "1052");
            }
            // The new mask came first and stays selected: its routes.
            helmtest::driveOver(
                dialog, [&] { helmtest::click(dialog, "1054"); },
                [&](QDialog* routes) {
                    // The title shows which mask the routes belong to: the one that was added
                    // last.
                    EXPECT_EQ(routes->windowTitle(), "Routes for *.example.test");
                    EXPECT_EQ(edit(routes, "1263")->text(), "25");
                    type(routes, "1047", "relay.test");
                    // 65536 is one more than the largest port a 16-bit number can hold.
                    type(routes, "1263", "65536");
                    // The count is taken just before the click, so earlier beeps do not matter.
                    // This refusal is a beep only; the single box recorded by the end is the one
                    // about the masks.
                    int beeps = mvgui::beepCount();
                    helmtest::click(routes, "1052");
                    EXPECT_EQ(mvgui::beepCount(), beeps + 1) << "port refused";
                    type(routes, "1263", "25");
                    helmtest::click(routes, "1052");
                    // One row, so the refused attempt left nothing behind in the table.
                    EXPECT_EQ(routes->findChild<QTableWidget*>("1261")->rowCount(), 1);
                    helmtest::click(routes, "1");
                });
            helmtest::click(dialog, "1");
        });
    EXPECT_EQ(result, 1);
    // The box comes at the OK and names only the mask without a route. It is a notice, not a
    // refusal: the dialog still closes with 1 and the other mask is stored.
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "The following domain masks do not have routes associated with "
                              "them.\nThese domain masks will not be saved.\n\nlonely.test\n");
    ManualRouteMask* stored = LoadManualRoutes(server_);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored->Domain, "*.example.test");
    // The preference is stored with the mask, while host and port belong to each of its routes.
    EXPECT_EQ(stored->Pref, static_cast<DWORD>(MANUAL_ROUTE_FORCE));
    ASSERT_NE(stored->Routes, nullptr);
    EXPECT_STREQ(stored->Routes->Route, "relay.test");
    // The port was typed as 25 and comes back as 0, so code that reads the routes has to take 0 as
    // the default port.
    EXPECT_EQ(stored->Routes->Port, 0);
    // No second mask in the list: "lonely.test" was dropped as announced.
    EXPECT_EQ(stored->Next, nullptr);
    FreeManualRoutes(stored);
}

TEST_F(Dialogs, SettingsDialogsRefuseBadFieldsAndStoreNothingOfThem) {
    // Shared by all four dialogs below. The texts are checked together at the end, so their order
    // follows the order of the blocks.
    helmtest::BoxRecorder boxes;
    // Directories: a relative path is refused; a path is stored as typed.
    EXPECT_EQ(helmtest::runDriven([&] { return EditDirectories(nullptr, server_); },
                                  [&](QDialog* dialog) {
                                      EXPECT_FALSE(edit(dialog, "1017")->isVisible());
                                      // A path without a leading slash is refused and the dialog
                                      // stays open.
                                      type(dialog, "1018", "spool");
                                      helmtest::click(dialog, "1");
                                      EXPECT_TRUE(dialog->isVisible());
                                      // The capital letter shows that the path is stored exactly
                                      // as it was typed, with no change of case.
                                      type(dialog, "1018", "/srv/Spool");
                                      helmtest::click(dialog, "1");
                                  }),
              1);
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "MailSpoolDir"), "/srv/Spool");

    // Miscellaneous: one more than the largest size is refused.
    EXPECT_EQ(helmtest::runDriven([&] { return EditMisc(nullptr, server_); },
                                  [&](QDialog* dialog) {
                                      // A valid change made before the bad one. If the dialog
                                      // wrote its fields one by one as it checked them, this flag
                                      // would be stored although the size is refused.
                                      helmtest::click(dialog, "1165");
                                      // One above the limit of 4000000000 but still below
                                      // 4294967295, so it is the limit that refuses it and not a
                                      // 32-bit overflow.
                                      type(dialog, "1007", "4000000001");
                                      helmtest::click(dialog, "1");
                                      EXPECT_TRUE(dialog->isVisible());
                                      helmtest::click(dialog, "2");
                                  }),
              2);
    bool found = true;
    mvtest::readDword(mvtest::productKey(), "Pop3AddStatus", &found);
    EXPECT_FALSE(found);

    // Quotas: a stored 400 blocks OK although quota support is off.
    mvtest::setDword(mvtest::productKey(), "QuotaMinWarningMsgGap", 400);
    EXPECT_EQ(helmtest::runDriven([&] { return EditQuotas(nullptr, server_); },
                                  [&](QDialog* dialog) {
                                      // The field is locked while quota support is off, yet its
                                      // value is still checked at OK: 400 lies outside 1 to 365.
                                      // The 30 typed afterwards is stored, so the refusal must
                                      // leave the field open for typing.
                                      EXPECT_FALSE(edit(dialog, "1307")->isEnabled());
                                      helmtest::click(dialog, "1");
                                      EXPECT_TRUE(dialog->isVisible());
                                      type(dialog, "1307", "30");
                                      helmtest::click(dialog, "1");
                                  }),
              1);
    EXPECT_EQ(mvtest::readDword(mvtest::productKey(), "QuotaMinWarningMsgGap"), 30u);

    // Expiry: any text is taken; what is not a positive number stores 0.
    mvtest::setDword(mvtest::productKey(), "ExpiryMsgLife", 30);
    mvtest::setDword(mvtest::productKey(), "ExpiryMbxLife", 30);
    for (const char* text : {"NONE", "-5", "abc"}) {
        // Put back to 30 for each text, because the round before stored 0 and a leftover 0 would
        // look like a success.
        mvtest::setDword(mvtest::productKey(), "ExpiryMsgLife", 30);
        EXPECT_EQ(helmtest::runDriven([&] { return EditExpiry(nullptr, server_); },
                                      [&](QDialog* dialog) {
                                          EXPECT_EQ(edit(dialog, "1309")->text(), "30");
                                          // Ticked in each round before typing, which works
                                          // because the end of the round sets ExpiryEnabled back
                                          // to 0. Otherwise the next click would switch it off
                                          // again.
                                          helmtest::click(dialog, "1330");
                                          type(dialog, "1309", text);
                                          helmtest::click(dialog, "1");
                                      }),
                  1);
        // "NONE", "-5" and "abc" all end as 0 without a box.
        EXPECT_EQ(mvtest::readDword(mvtest::productKey(), "ExpiryMsgLife"), 0u) << text;
        mvtest::setDword(mvtest::productKey(), "ExpiryEnabled", 0);
    }
    // One box each from the directories, the size and the quotas; the expiry rounds add none.
    ASSERT_EQ(boxes.texts.size(), 3u);
    EXPECT_NE(boxes.texts[0].find("mail spool directory"), std::string::npos) << boxes.texts[0];
    EXPECT_EQ(boxes.texts[1], "Please enter an integer between 0 and 4000000000.");
    EXPECT_EQ(boxes.texts[2], "Please enter an integer between 1 and 365.");
}

TEST_F(Dialogs, AFailedWriteIsToldAndRollsBackTheWholeOk) {
    helmtest::BoxRecorder boxes;
    int result =
        helmtest::runDriven([&] { return EditMisc(nullptr, server_); },
                            [&](QDialog* dialog) {
                                // The receiver's key goes away under the dialog:
                                // the size cannot be written.
                                HKEY services = nullptr;
                                ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, MV_SERVICES_KEY, 0,
                                                       KEY_ALL_ACCESS, &services),
                                          ERROR_SUCCESS);
                                // Only the receiver's key is deleted and the product key stays.
                                // One OK therefore has a write that works, the flag, and one that
                                // fails, the size.
                                ASSERT_EQ(RegDeleteTree(services, "Intakegate"), ERROR_SUCCESS);
                                RegCloseKey(services);
                                helmtest::click(dialog, "1165");
                                // 1000 is a valid size, so the OK passes the checks and fails only
                                // when it writes.
                                type(dialog, "1007", "1000");
                                helmtest::click(dialog, "1");
                                // The dialog stays open after the failure, so the user's entries
                                // are not lost. Cancel then ends it with 2.
                                EXPECT_TRUE(dialog->isVisible());
                                helmtest::click(dialog, "2");
                            });
    EXPECT_EQ(result, 2);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Error saving the settings\nError: ", 0), 0u) << boxes.texts[0];
    // Starts as true, so a read that finds the value, or does not report, makes the test fail.
    bool found = true;
    mvtest::readDword(mvtest::productKey(), "Pop3AddStatus", &found);
    EXPECT_FALSE(found) << "the flag written before the failure is rolled back";
}

TEST_F(Dialogs, WebManagementWritesEachSubDialogAtOnceAndResetsEveryDomain) {
    // Reset is meant to reach every domain, so there have to be some besides what the seeding
    // provides.
    for (const char* name : {"one.test", "two.test"})
        ASSERT_TRUE(CreateDomain(server_, name)) << GetLastError();
    // The reminder was told not to show again: Reset goes ahead without a question.
    HKEY user = nullptr;
    // The choice not to be asked again belongs to the user, so it is kept under HKEY_CURRENT_USER
    // and not with the server's settings.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, MV_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &user, nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    RegSetValueEx(user, "ResetSecurityAllDomain", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                  sizeof one);
    RegCloseKey(user);
    helmtest::BoxRecorder boxes;
    int result =
        helmtest::runDriven([&] { return EditSecurity(nullptr, server_); },
                            [&](QDialog* sheet) {
                                // Tabs count from 0, so this is the second one, where the buttons
                                // 1366 and 1368 are used.
                                sheet->findChild<QTabWidget*>()->setCurrentIndex(1);
                                // The click on 1366 opens a modal dialog over the sheet and does
                                // not return until that has closed, so the steps for it are handed
                                // over together with the click.
                                helmtest::driveOver(
                                    sheet, [&] { helmtest::click(sheet, "1366"); },
                                    [&](QDialog* operations) {
                                        helmtest::click(operations, "1353");
                                        helmtest::click(operations, "1");
                                    });
                                // No box appears because of the value stored above, and the button
                                // disables itself once the reset is done.
                                helmtest::click(sheet, "1368");
                                EXPECT_FALSE(sheet->findChild<QPushButton*>("1368")->isEnabled());
                                // The sheet answers 2 as after any Cancel, although the sub-dialog
                                // and the reset have already written. Here the result does not
                                // mean that nothing was stored.
                                helmtest::click(sheet, "2");
                            });
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
    EXPECT_EQ(mvtest::readDword(mvtest::productKey(), "DomSecAllowNewDomainUsr"), 1u)
        << "written at the sub-dialog's OK; Cancel does not undo it";
    for (const char* name : {"", "one.test", "two.test"}) {
        DomainHandle* domain = OpenDomain(server_, name);
        ASSERT_NE(domain, nullptr) << name;
        // Declared inside the loop, so size holds the full buffer size again for each domain, and
        // value is back at 0 so that the 1 must come from the property.
        DWORD value = 0, size = sizeof value, type = 0;
        ASSERT_TRUE(GetDomainProperty(domain, "UseSvrRemoteSecurity", &value, &size, &type));
        EXPECT_EQ(value, 1u) << name;
        // Each domain handle is closed before the next domain is opened.
        CloseDomain(domain);
    }
}

TEST_F(Dialogs, OlderServersHideWhatTheirReceiverCannotDo) {
    // Set after the handle was opened but before the sheet, which is built for version 2 because
    // it reads the format when it opens.
    mvtest::setDword(mvtest::productKey(), "RegistryFormatVersion", 2);
    // Both values are stored as 1, so the boxes 1010 and 1015 start ticked and the click below
    // takes the tick off the first.
    mvtest::setDword(mvtest::productKey(), "LookupIncomingCalls", 1);
    mvtest::setDword(mvtest::productKey(), "AcceptUnknownSmtpHosts", 1);
    EXPECT_EQ(helmtest::runDriven([&] { return EditSecurity(nullptr, server_); },
                                  [](QDialog* sheet) {
                                      // isHidden() asks about the control itself, whereas
                                      // isVisible() would also be false for a control that merely
                                      // sits on a tab not shown.
                                      for (const char* id : {"1015", "1011", "1017", "1019"})
                                          EXPECT_TRUE(sheet->findChild<QWidget*>(id)->isHidden())
                                              << id;
                                      helmtest::click(sheet, "1010"); // unchecks the lookup
                                      // 1015 is hidden here, so its stored setting must not be
                                      // changed behind the user's back when the lookup is switched
                                      // off.
                                      EXPECT_TRUE(sheet->findChild<QCheckBox*>("1015")->isChecked())
                                          << "1010 no longer clears 1015";
                                      EXPECT_TRUE(edit(sheet, "1033")->isVisible());
                                      helmtest::click(sheet, "2");
                                  }),
              2);
}

// The security sheet over a running Intakegate.
class SecuritySheet : public Dialogs {
  protected:
    // The base class goes first, because everything here writes to the root and keys it sets up.
    // The service itself is not started yet, so a test can still change values that must be in
    // place before it runs.
    void SetUp() override {
        Dialogs::SetUp();
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug2", "Rosterplug4"});
        // A free port is picked for each test, so the receiver does not need port 25 and does not
        // clash with another server on the machine.
        port_ = mvtest::freePort();
        mvtest::setDword(kIntakegateKey, "PortNo", static_cast<DWORD>(port_));
        mvtest::setDword(kIntakegateKey, "WorkerThreads", 2);
        // The spool lies inside the private root, so nothing the service writes there can reach a
        // real mail folder.
        mvtest::setString(mvtest::productKey(), "MailSpoolDir", root_.path() + "/SPOOL");
        // The error logs are switched on so that TearDown has something to print when a test
        // fails.
        for (const char* flag : {"ErrorGeneral", "ErrorFile", "ErrorNetwork", "ErrorFailure"})
            mvtest::setDword(mvtest::productKey("Logging"), flag, 1);
    }
    // The service is stopped before its output and logs are read, so they are complete. Any
    // process of this root still left is killed before the base class closes the server handle.
    void TearDown() override {
        service_.stop(20000);
        // The output is printed only after a failure, to keep a passing run quiet.
        if (HasFailure())
            std::fprintf(stderr, "Intakegate output:\n%s\n%s\n", service_.output().c_str(),
                         mvtest::readFilesStartingWith(root_.path() + "/LOGS", "ERR").c_str());
        mvtest::killProcessesOfRoot(root_.path());
        Dialogs::TearDown();
    }
    void startIntakegate() {
        ASSERT_TRUE(service_.start(mvtest::binDir() + "/Intakegate", root_.path() + "/ig.out"));
        // The process needs time before it listens, so it is asked up to 600 times with 50 ms
        // between, about 30 seconds of waiting. It counts as ready only when a connection gets the
        // "220" greeting; an open port alone is not enough.
        for (int i = 0; i < 600; ++i) {
            mvtest::LineClient probe(port_);
            if (probe.ok() && probe.line().rfind("220", 0) == 0)
                return;
            usleep(50000);
        }
        FAIL() << "Intakegate did not answer";
    }
    // The RCPT reply code smtplib gets for a remote recipient.
    std::string relayReply() {
        // Each call is a new connection, which matters because changed rules are expected to count
        // from the next connection on. The client stops after RCPT and sends no message, so
        // nothing is queued. rcpt() gives a pair of code and text, and print adds the line break
        // that the tests compare with.
        return mvtest::runPython(root_.path(), R"(
import smtplib, sys
s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=30)
s.ehlo('client.test')
s.mail('a@client.test')
print(s.rcpt('bob@elsewhere.test')[0])
s.quit()
)",
                                 {std::to_string(port_)});
    }
    int runSheet(const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven([&] { return EditSecurity(nullptr, server_); }, drive);
    }

    // Created in SetUp and not with the fixture, because the folder must come after the base class
    // has prepared the root.
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    int port_ = 0;
    // Declared last and therefore destroyed first, while the plugin folder and the root still
    // exist.
    mvtest::ServiceProcess service_;
};

TEST_F(SecuritySheet, StoredRulesAreWhatTheReceiverEnforcesNext) {
    helmtest::BoxRecorder boxes;
    // Not the table's default (this host): relaying starts refused.
    mvtest::setString(mvtest::productKey(), "AcceptForRelayFrom", "10.9.9.9");
    startIntakegate();
    EXPECT_EQ(relayReply(), "501\n") << "no relay before";
    int result = runSheet([&](QDialog* sheet) {
        EXPECT_TRUE(sheet->windowTitle().startsWith("Security on "));
        EXPECT_TRUE(sheet->findChild<QCheckBox*>("1031")->isChecked()) << "1,000 is seeded";
        helmtest::click(sheet, "1007");
        // Lowers the limit from the seeded 1,000 to 50, which is read back below as
        // MaxSmtpRecipients.
        type(sheet, "1033", "50");
        helmtest::driveOver(
            sheet, [&] { helmtest::click(sheet, "1013"); },
            [&](QDialog* masks) {
                EXPECT_EQ(masks->windowTitle(), "Accept mail for relay from these hosts");
                // 1016 stands for a list kept in the settings and 1015 for one read from a file.
                // The stored value is a plain address, so the list is the one chosen.
                EXPECT_TRUE(masks->findChild<QRadioButton*>("1016")->isChecked());
                type(masks, "1020", "127.0.0.*");
                helmtest::click(masks, "1195");
                QListWidget* entries = masks->findChild<QListWidget*>("1019");
                ASSERT_EQ(entries->count(), 2);
                EXPECT_EQ(entries->item(0)->text(), "127.0.0.*") << "added first";
                helmtest::click(masks, "1");
            });
        // The masks have had their own OK, but the sheet needs one too: its fields are stored by
        // this click.
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    const std::string product = MV_PRODUCT_KEY;
    EXPECT_NE(mvregQuery(product, "SmtpAuthEnabled").find("1"), std::string::npos);
    EXPECT_NE(mvregQuery(product, "MaxSmtpRecipients").find("50"), std::string::npos);
    // The entries are stored as one text with commas between them and no blanks.
    EXPECT_NE(mvregQuery(product, "AcceptForRelayFrom").find("127.0.0.*,10.9.9.9"),
              std::string::npos);
    EXPECT_EQ(mvtest::readDword(mvtest::productKey(), "MaxSmtpRecipients"), 50u);
    // The service has not been restarted since the first refusal, so it must have picked up the
    // new list by itself.
    EXPECT_EQ(relayReply(), "250\n") << "the next connection relays";

    // The list read from a file instead: the file decides at the next connection.
    const std::string file = root_.path() + "/relay.txt";
    mvtest::writeFile(file, "# relay hosts\n10.1.1.*\n");
    result = runSheet([&](QDialog* sheet) {
        helmtest::driveOver(
            sheet, [&] { helmtest::click(sheet, "1013"); },
            [&](QDialog* masks) {
                // Choosing the file locks the list of entries, as only one of the two can be in
                // force.
                helmtest::click(masks, "1015");
                EXPECT_FALSE(masks->findChild<QListWidget*>("1019")->isEnabled());
                // A name without a folder is refused, and the masks dialog stays open until a full
                // path is given.
                type(masks, "1022", "relay.txt");
                helmtest::click(masks, "1");
                EXPECT_TRUE(masks->isVisible()) << "a relative file is refused";
                type(masks, "1022", file.c_str());
                helmtest::click(masks, "1");
            });
        helmtest::click(sheet, "1");
    });
    EXPECT_EQ(result, 1);
    // The "@" in front tells a file name from a list of hosts in the same value, so the old
    // entries are replaced as a whole.
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "AcceptForRelayFrom"), "@" + file);
    // Back to 501 through the file alone, again without a restart.
    EXPECT_EQ(relayReply(), "501\n");
}

TEST_F(SecuritySheet, ARefusedDelayStoresNothingOfThatOk) {
    helmtest::BoxRecorder boxes;
    int result = runSheet([&](QDialog* sheet) {
        // A valid change made before the bad one, so the test can tell whether the whole OK is
        // held back or only the refused field.
        helmtest::click(sheet, "1007");
        helmtest::click(sheet, "1032");
        type(sheet, "1034", "5");
        // 11 is one above the upper limit of 10, while the 5 in the other field is not complained
        // about.
        type(sheet, "1037", "11");
        helmtest::click(sheet, "1");
        EXPECT_TRUE(sheet->isVisible());
        // Emptying the field makes the user enter a new number; the other entries stay until
        // Cancel drops them.
        EXPECT_TRUE(edit(sheet, "1037")->text().isEmpty()) << "the refused field is emptied";
        helmtest::click(sheet, "2");
    });
    EXPECT_EQ(result, 2);
    // A single box: checking stops at the refused field, and Cancel asks nothing.
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Please enter an integer between 1 and 10");
    // Starts as true, so the check passes only if the read reports the value as missing.
    bool found = true;
    mvtest::readDword(mvtest::productKey(), "SmtpAuthEnabled", &found);
    EXPECT_FALSE(found) << "the box ticked before the refusal is not stored";
    mvtest::readDword(mvtest::productKey(), "SlowdownNbValidRcpt", &found);
    EXPECT_FALSE(found);
}

} // namespace
