// Dialogs 129 and 130 of the RADIUS store, through the plug-in's entry, on
// the offscreen platform: ranges, log levels and a secret never shown.
#include <dlfcn.h>

#include <QListWidget>

#include <gtest/gtest.h>

#include "mailbox_plugin.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

const std::string kParameters = mvtest::productKey("QorParameters");

class RadiusConfigDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer();
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
        folder_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug3", "Cofferplug3ui"});
        plugin_ = dlopen((folder_->path() + "/Cofferplug3.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin_, nullptr) << dlerror();
        entry_ = reinterpret_cast<PluginEditMailboxPluginConfigFn>(
            dlsym(plugin_, "PluginEditMailboxPluginConfig"));
        ASSERT_NE(entry_, nullptr);
    }
    void TearDown() override { CloseMailServer(server_); }
    intptr_t edit(const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven([&] { return static_cast<int>(entry_(nullptr, server_, "")); },
                                   drive);
    }
    static QLineEdit* field(QDialog* dialog, const char* id) {
        return dialog->findChild<QLineEdit*>(id);
    }
    static void retype(QDialog* dialog, const char* id, const char* text) {
        field(dialog, id)->clear();
        QTest::keyClicks(field(dialog, id), text);
    }
    // Opens dialog 130 from 129 and lets drive set its boxes before OK.
    static void setLogLevels(QDialog* dialog, const std::function<void(QDialog*)>& drive) {
        QTimer::singleShot(0, [drive] {
            auto* levels = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(levels, nullptr);
            ASSERT_EQ(levels->objectName(), "CRadiusLogLevelsDlg");
            drive(levels);
            helmtest::click(levels, "1");
        });
        helmtest::click(dialog, "1016");
    }

    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    void* plugin_ = nullptr;
    PluginEditMailboxPluginConfigFn entry_ = nullptr;
};

TEST_F(RadiusConfigDialog, PortOutOfRangeRefusedAndSecretNeverShown) {
    mvtest::setString(kParameters, "QorSvrSecret", "radius-secret");
    mvtest::setString(kParameters, "QorSvrHost", "127.0.0.1");
    helmtest::BoxRecorder boxes;
    intptr_t result = edit([](QDialog* dialog) {
        EXPECT_EQ(dialog->objectName(), "CRadiusConfigDlg");
        QLineEdit* secret = field(dialog, "1004");
        EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
        EXPECT_EQ(secret->text(), QString(8, QChar(0x2022)));
        EXPECT_EQ(field(dialog, "1002")->text(), "127.0.0.1");
        retype(dialog, "1003", "70000");
        helmtest::click(dialog, "1");
        EXPECT_TRUE(dialog->isVisible());
        retype(dialog, "1003", "1812");
        helmtest::click(dialog, "1");
    });
    EXPECT_EQ(result, 1);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Please enter an integer between 0 and 65535.");
    EXPECT_EQ(mvtest::readDword(kParameters, "QorSvrPort"), 1812u);
    EXPECT_EQ(mvtest::readString(kParameters, "QorSvrSecret"), "radius-secret")
        << "an untouched field keeps the stored secret";
}

TEST_F(RadiusConfigDialog, LogLevelsAllMessagesOrOnlyCritical) {
    struct Case {
        const char* what;
        const char* box; // the one box ticked in dialog 130
        DWORD stored;
    } cases[] = {{"all messages", "1022", 63}, {"only critical errors", "1017", 65}};
    for (const Case& c : cases) {
        mvtest::setDword(kParameters, "QorLogLevels", 65);
        intptr_t result = edit([&](QDialog* dialog) {
            setLogLevels(dialog, [&](QDialog* levels) {
                for (const char* id : {"1017", "1018", "1019", "1020", "1021", "1022"})
                    levels->findChild<QCheckBox*>(id)->setChecked(false);
                helmtest::click(levels, c.box);
            });
            helmtest::click(dialog, "1");
        });
        EXPECT_EQ(result, 1) << c.what;
        EXPECT_EQ(mvtest::readDword(kParameters, "QorLogLevels"), c.stored) << c.what;
    }
}

TEST_F(RadiusConfigDialog, DefaultDomainFlagAndCancelStoresNothing) {
    intptr_t result = edit([](QDialog* dialog) {
        auto* domains = dialog->findChild<QListWidget*>("1001");
        ASSERT_EQ(domains->count(), 1);
        EXPECT_EQ(domains->item(0)->text(), "<main.test>");
        domains->item(0)->setCheckState(Qt::Checked);
        helmtest::click(dialog, "2");
    });
    EXPECT_EQ(result, 2);
    bool found = true;
    mvtest::readDword(kParameters, "QorAutoCreate", &found);
    EXPECT_FALSE(found) << "Cancel writes nothing";
    EXPECT_EQ(edit([](QDialog* dialog) {
                  dialog->findChild<QListWidget*>("1001")->item(0)->setCheckState(Qt::Checked);
                  helmtest::click(dialog, "1");
              }),
              1);
    EXPECT_EQ(mvtest::readDword(kParameters, "QorAutoCreate"), 1u);
}

} // namespace
