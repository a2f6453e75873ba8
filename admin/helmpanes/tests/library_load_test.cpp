// Loading the dialog library makes no Qt application: a process has one, and
// it is the host's, made after loading, which the dialogs then run over.
#include <dlfcn.h>

#include <cstdlib>

#include <QApplication>

#include <gtest/gtest.h>

#include "helmhub.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

TEST(LibraryLoad, MakesNoApplicationAndDialogsUseTheHosts) {
    void* library = dlopen(MERVANE_HELMPANES_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_EQ(QCoreApplication::instance(), nullptr);

    mvtest::TempRoot root;
    mvtest::seedServer();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "host";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    using Export = int (*)(HWND, ServerHandle*);
    auto editAliases = reinterpret_cast<Export>(dlsym(library, "EditAliases"));
    ASSERT_NE(editAliases, nullptr);
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr) << GetLastError();
    const int result =
        helmtest::runDriven([&] { return editAliases(nullptr, server); },
                            [&](QDialog* dialog) {
                                EXPECT_EQ(QCoreApplication::instance(), &application);
                                helmtest::click(dialog, "2");
                            });
    EXPECT_EQ(result, 2);
    CloseMailServer(server);
}

} // namespace
