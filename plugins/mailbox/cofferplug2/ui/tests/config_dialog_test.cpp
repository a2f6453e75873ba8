// Dialog 129 of the database store, through the plug-in's entry, on the
// offscreen platform: the stored password never reaches the field, and one
// OK stores everything or nothing; the schema dialogs it opens store at once.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "basekit.h"
#include "helmhub.h"
#include "mailbox_plugin.h"
#include "platform/gui/mvgui.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

// The tests put registry values under this key, open the dialog through edit(), drive it by
// control id from a callback, then check the result and what the registry holds. edit() returns
// only once the dialog has closed, so the callback sees the open dialog and the code after edit()
// sees the outcome. The fixture carries the server handle, the plug-in folder, the loaded library
// and the recorded message boxes from step to step. A test that calls edit() repeatedly closes the
// library in between, because edit() overwrites plugin_.
const std::string kConfig = mvtest::productKey("DatabaseMailboxConfig");

class DatabaseConfigDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        mvgui::ensureApplication();
        // Answering OK here keeps a message box from waiting for a user who is not there, and the
        // recorded text lets a test check how many boxes came up and what they said.
        mvgui::setMessageBoxHook([this](const QString& text, const QString&, unsigned) {
            boxes_.push_back(text.toStdString());
            return mvgui::kIdOk;
        });
        mvtest::seedServer();
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override {
        // The hook captures this, so it has to go before the fixture does.
        mvgui::setMessageBoxHook({});
        // Null when no library was loaded or when the test has already closed it, so that no
        // handle is closed twice.
        if (plugin_ != nullptr)
            dlclose(plugin_);
        CloseMailServer(server_);
    }
    // The plug-in's own entry, loaded from a folder with or without its ui module.
    intptr_t edit(const std::function<void(QDialog*)>& drive, bool withUi = true) {
        // Held in a member because the library is used from this folder after the call returns.
        folder_ = std::make_unique<mvtest::PluginFolder>(
            withUi ? std::vector<std::string>{"Cofferplug2", "Cofferplug2ui"}
                   : std::vector<std::string>{"Cofferplug2"});
        if (!withUi) {
            // A plug-in keeps its ui module once loaded, and dlopen hands back
            // a file already loaded: a copy of its own is loaded afresh, so an
            // earlier test's dialog cannot stand in for the missing module.
            const std::string link = folder_->path() + "/Cofferplug2.so";
            // The real file has to be found before the link is removed. The copy then takes the
            // link's name, so the dlopen below uses the same path in both cases.
            const std::filesystem::path file = std::filesystem::canonical(link);
            std::filesystem::remove(link);
            std::filesystem::copy_file(file, link);
        }
        plugin_ = dlopen((folder_->path() + "/Cofferplug2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(plugin_, nullptr) << dlerror();
        auto entry = reinterpret_cast<PluginEditMailboxPluginConfigFn>(
            dlsym(plugin_, "PluginEditMailboxPluginConfig"));
        // Set up before the entry is called, because the entry blocks while the dialog is open:
        // drive runs inside that call and has to close the dialog, or edit() would not return.
        helmtest::ModalPoll poll(nullptr, drive);
        return entry(nullptr, server_, "");
    }
    static void click(QDialog* dialog, const char* id) {
        // Clicks 6 pixels from the left edge at half height. A check box or radio button reacts
        // only on its indicator and label, so the centre of a wide one could miss.
        QWidget* control = dialog->findChild<QWidget*>(id);
        QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(6, control->height() / 2));
    }
    static QLineEdit* field(QDialog* dialog, const char* id) {
        return dialog->findChild<QLineEdit*>(id);
    }
    static void retype(QDialog* dialog, const char* id, const char* text) {
        // Uses key events, not setText(), so the dialog sees an edit by the user: Qt emits
        // textEdited only for those.
        field(dialog, id)->selectAll();
        QTest::keyClick(field(dialog, id), Qt::Key_Backspace);
        QTest::keyClicks(field(dialog, id), text);
    }
    void storePassword(const char* clear) {
        char sealed[512] = {};
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(ScramblePassword(clear, sealed, sizeof sealed)) << GetLastError();
        mvtest::setString(kConfig, "DataSourcePass", sealed);
    }
    std::string storedPassword() {
        bool found = false;
        std::string sealed = mvtest::readString(kConfig, "DataSourcePass", &found);
        // Tells a missing value from a stored empty password, which would come back as "".
        if (!found)
            return "<none>";
        char clear[256] = {};
        EXPECT_TRUE(UnscramblePassword(sealed.c_str(), clear, sizeof clear));
        return clear;
    }

    // Declared first, so it exists before SetUp seeds anything and is destroyed after the other
    // members.
    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    void* plugin_ = nullptr;
    std::vector<std::string> boxes_;
};

TEST_F(DatabaseConfigDialog, StoredPasswordNeverShownAndKeptWhenUntouched) {
    mvtest::setString(kConfig, "DataSourceName", "olddsn");
    mvtest::setDword(kConfig, "ConfigVersion", 4);
    storePassword("s3cret-pass");
    // Compared later in its stored form, so a mask saved as the password would show up as a
    // difference.
    std::string sealedBefore = mvtest::readString(kConfig, "DataSourcePass");
    intptr_t result = edit([](QDialog* dialog) {
        EXPECT_EQ(dialog->objectName(), "CDatabasePluginDlg");
        QLineEdit* password = field(dialog, "1019");
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        // Eight characters stand for the 11 of "s3cret-pass", so not even the length shows.
        EXPECT_EQ(password->text(), QString(8, QChar(0x2022))) << "a fixed mask, no part of it";
        retype(dialog, "1000", "newdsn");
        click(dialog, "1");
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(mvtest::readString(kConfig, "DataSourceName"), "newdsn");
    EXPECT_EQ(mvtest::readDword(kConfig, "ConfigVersion"), 5u);
    EXPECT_EQ(mvtest::readString(kConfig, "DataSourcePass"), sealedBefore);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(DatabaseConfigDialog, TypedPasswordReplacesAndEmptiedDeletes) {
    storePassword("s3cret-pass");
    struct Case {
        const char* typed; // nullptr: emptied
        const char* stored;
    } cases[] = {{"n3w-pass", "n3w-pass"}, {nullptr, "<none>"}};
    // The order matters: the second round empties the password that the first one stored.
    for (const Case& c : cases) {
        intptr_t result = edit([&](QDialog* dialog) {
            QLineEdit* password = field(dialog, "1019");
            // Types without clearing the field first, unlike retype(). Since "n3w-pass" alone must
            // be stored, the mask has to give way to the first key.
            password->setFocus();
            if (c.typed != nullptr) {
                QTest::keyClicks(password, c.typed);
            } else {
                password->selectAll();
                QTest::keyClick(password, Qt::Key_Backspace);
            }
            click(dialog, "1");
            // The callback still runs inside the dialog's own loop, so the dialog object exists
            // after OK and can be inspected.
            EXPECT_TRUE(password->text().isEmpty()) << "the field is cleared at the end";
        });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(storedPassword(), c.stored);
        dlclose(plugin_);
        plugin_ = nullptr;
    }
}

TEST_F(DatabaseConfigDialog, FailedWriteStoresNothingAndIsShown) {
    mvtest::setString(kConfig, "DataSourceName", "olddsn");
    storePassword("s3cret-pass");
    intptr_t result = edit([&](QDialog* dialog) {
        // Another connection deletes the plug-in's key while the dialog is open.
        std::thread([] {
            // The thread is joined before anything is typed, so the key is certainly gone when OK
            // tries to write.
            HKEY product = nullptr;
            ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, mvtest::productKey().c_str(), 0,
                                   KEY_ALL_ACCESS, &product),
                      ERROR_SUCCESS);
            EXPECT_EQ(RegDeleteTree(product, "DatabaseMailboxConfig"), ERROR_SUCCESS);
            RegCloseKey(product);
            MvRegCloseHives();
        }).join();
        retype(dialog, "1000", "newdsn");
        click(dialog, "1022");
        click(dialog, "1");
        EXPECT_TRUE(dialog->isVisible()) << "the dialog stays for Cancel";
        // The failed OK left the dialog open; without this Cancel edit() would not return. It also
        // gives the result 2 checked below.
        click(dialog, "2");
    });
    EXPECT_EQ(result, 2);
    ASSERT_EQ(boxes_.size(), 1u);
    // 1018 is the Win32 code ERROR_KEY_DELETED, which fits the key removed above.
    EXPECT_NE(boxes_[0].find("\nError: 1018\n"), std::string::npos) << boxes_[0];
    EXPECT_FALSE(mvtest::keyExists(kConfig)) << "nothing of that OK is stored";
}

TEST_F(DatabaseConfigDialog, GenericSchemaIsStoredAtOnceAndOtherTypesCannotConfigure) {
    intptr_t result = edit([](QDialog* dialog) {
        QWidget* configure = dialog->findChild<QWidget*>("1009");
        click(dialog, "1011"); // Rodopi
        EXPECT_FALSE(configure->isEnabled());
        click(dialog, "1005"); // Generic
        ASSERT_TRUE(configure->isEnabled());
        // Must be queued before the click on Configure, which does not return until the schema
        // dialog closes. The timer fires in that dialog's event loop.
        QTimer::singleShot(0, [] {
            auto* generic = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(generic, nullptr);
            EXPECT_EQ(generic->objectName(), "CGenericSchemaDlg");
            QTest::keyClicks(generic->findChild<QLineEdit*>("1010"), "accounts");
            QTest::mouseClick(generic->findChild<QWidget*>("1"), Qt::LeftButton);
        });
        QTest::mouseClick(configure, Qt::LeftButton);
        click(dialog, "2");
    });
    EXPECT_EQ(result, 2);
    const std::string generic = kConfig + "\\Generic";
    EXPECT_EQ(mvtest::readString(generic, "Table"), "accounts")
        << "kept although 129 was cancelled";
    // The schema key has a version of its own, which stands at 1 after its first OK.
    EXPECT_EQ(mvtest::readDword(generic, "ConfigVersion"), 1u);
}

TEST_F(DatabaseConfigDialog, EmeraldEsidOrNullStoredAtOnceAndCancelStoresNothing) {
    const std::string emerald = kConfig + "\\Emerald";
    // Makes 129 open with Emerald chosen, so Configure leads to dialog 132 without picking a type
    // first.
    mvtest::setDword(kConfig, "DatabaseType", 1);
    // Dialog 132 from 129's "&Configure..."; 129 is cancelled each time.
    auto editEmerald = [&](const std::function<void(QDialog*)>& drive) {
        edit([&](QDialog* dialog) {
            // Capturing by reference works because the timer fires during the click below, while
            // this frame is still alive.
            QTimer::singleShot(0, [&] {
                auto* schema = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                ASSERT_NE(schema, nullptr);
                EXPECT_EQ(schema->objectName(), "CEmeraldSchemaDlg");
                drive(schema);
            });
            QTest::mouseClick(dialog->findChild<QWidget*>("1009"), Qt::LeftButton);
            click(dialog, "2");
        });
        dlclose(plugin_);
        plugin_ = nullptr;
    };
    // No ESID stored: "Use null ESID" ticked and the number closed to edits.
    editEmerald([](QDialog* schema) {
        QLineEdit* esid = field(schema, "1019");
        EXPECT_TRUE(schema->findChild<QCheckBox*>("1020")->isChecked());
        EXPECT_FALSE(esid->isEnabled());
        click(schema, "1020");
        ASSERT_TRUE(esid->isEnabled());
        esid->setFocus();
        esid->selectAll();
        QTest::keyClicks(esid, "4x2");
        EXPECT_EQ(esid->text(), "42") << "digits only";
        click(schema, "1");
    });
    EXPECT_EQ(mvtest::readDword(emerald, "ESID"), 42u) << "kept although 129 was cancelled";
    EXPECT_EQ(mvtest::readDword(emerald, "ConfigVersion"), 1u);

    editEmerald([](QDialog* schema) {
        // The library was closed and loaded again, so the 42 comes from the registry.
        EXPECT_EQ(field(schema, "1019")->text(), "42");
        retype(schema, "1019", "7");
        click(schema, "2");
    });
    EXPECT_EQ(mvtest::readDword(emerald, "ESID"), 42u) << "Cancel stores nothing";

    editEmerald([](QDialog* schema) {
        click(schema, "1020");
        EXPECT_FALSE(field(schema, "1019")->isEnabled());
        click(schema, "1");
    });
    // Starts as true, so the check fails unless readDword reports the value as missing.
    bool found = true;
    mvtest::readDword(emerald, "ESID", &found);
    EXPECT_FALSE(found) << "a null ESID is no value";
    // The version went to 1 with the first OK, stayed there through Cancel and reaches 2 with this
    // OK.
    EXPECT_EQ(mvtest::readDword(emerald, "ConfigVersion"), 2u);
}

TEST_F(DatabaseConfigDialog, WithoutItsUiModuleTheEntryIsNotSupported) {
    // Cleared so that the code checked below must come from this call.
    SetLastError(0);
    EXPECT_EQ(edit([](QDialog*) { ADD_FAILURE() << "no dialog without the module"; }, false), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

} // namespace
