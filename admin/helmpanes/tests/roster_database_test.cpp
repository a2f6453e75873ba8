// The members page of a database list, whose members (the rows of a query on a
// private SQLite data source) are shown read-only with their names.
#include <dlfcn.h>

#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableView>

#include <gtest/gtest.h>

#include "admin/helmpanes/members_page.h"
#include "helmpanes.h"
#include "platform/gui/tests/dialog_driver.h"
#include "support/odbc/tests/odbc_fixture.h"
#include "testkit/rosterhub_fixture.h"

namespace {

class DatabaseMembersTest : public RosterhubTest {
  protected:
    Plugins plugins() const override { return {{"Rosterplug3", ""}}; }
    void SetUp() override {
        helmtest::useOffscreen();
        RosterhubTest::SetUp();
    }
};

TEST_F(DatabaseMembersTest, RowsAndNamesOfTheQueryShownReadOnly) {
    // The list's table, as the plug-in's default query names it.
    const std::string database = odbctest::OdbcConfig::instance().addSqlite("Default");
    std::string out, err;
    ASSERT_EQ(mvtest::runProgramWithin(
                  {"/usr/bin/python3", "-c",
                   "import sqlite3, sys\n"
                   "db = sqlite3.connect(sys.argv[1])\n"
                   "db.executescript(\"\"\"CREATE TABLE staff (EmailAddress text, FullName text);\n"
                   "INSERT INTO staff VALUES ('ann@example.org', 'Ann \"A\" Ames'),\n"
                   "  ('Bert@Example.org', 'Bert B'), ('cy@example.org', NULL);\"\"\")\n"
                   "db.commit()\n",
                   database},
                  60000, &out, &err),
              0)
        << err;
    createList("staff", 3);
    mvtest::setDword(listKey("staff"), "BounceAction", 1);
    const std::string exported = root_->path() + "/staff.txt";
    helmtest::BoxRecorder boxes;
    std::string count;
    std::vector<std::string> addresses, names;
    const int result = helmtest::runDriven(
        [&] { return EditRoster(nullptr, server_, nullptr, "staff"); },
        [&](QDialog* sheet) {
            auto* page = sheet->findChild<helmpanes::CRosterMembersPage*>("CRosterMembersPage");
            sheet->findChild<QTabWidget*>("tabs")->setCurrentWidget(page);
            count = sheet->findChild<QLabel*>("1146")->text().toStdString();
            // Read-only: nothing to type, add, import or delete; Export stays.
            for (const char* id : {"1002", "1003", "4", "3"})
                EXPECT_FALSE(sheet->findChild<QWidget*>(id)->isEnabled()) << id;
            EXPECT_TRUE(sheet->findChild<QWidget*>("5")->isEnabled());
            auto* view = sheet->findChild<QTableView*>("1005");
            view->selectRow(0);
            EXPECT_FALSE(sheet->findChild<QWidget*>("3")->isEnabled());
            EXPECT_EQ(sheet->findChild<QLineEdit*>("1002")->text(), "");
            helmtest::click(sheet, "1234");
            QAbstractItemModel* rows = view->model();
            EXPECT_EQ(rows->columnCount(), 2);
            for (int row = 0; row < rows->rowCount(); ++row) {
                addresses.push_back(rows->index(row, 0).data().toString().toStdString());
                names.push_back(rows->index(row, 1).data().toString().toStdString());
            }
            page->exportFile(exported, true);
            helmtest::click(sheet, "1");
        });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    EXPECT_EQ(count, "Current membership: 3");
    EXPECT_EQ(addresses,
              (std::vector<std::string>{"ann@example.org", "Bert@Example.org", "cy@example.org"}));
    EXPECT_EQ(names, (std::vector<std::string>{"Ann \"A\" Ames", "Bert B", ""}));
    EXPECT_EQ(mvtest::readFile(exported), "\"Ann \\\"A\\\" Ames\" ann@example.org\r\n"
                                          "\"Bert B\" Bert@Example.org\r\n"
                                          "cy@example.org\r\n");
}

} // namespace

// The ODBC driver manager's and drivers' process-wide caches, and
// fontconfig's configuration once Qt has looked up a font, live until exit.
// The SQLite driver loads and unloads libodbcinst by itself: holding it here
// keeps what it left allocated in a named module.
namespace {
[[maybe_unused]] void* const g_keepOdbcinst =
    dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
} // namespace

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libodbcinst.so\n"
           "leak:libodbc.so\n"
           "leak:libsqlite3odbc\n"
           "leak:libfontconfig.so\n";
}
