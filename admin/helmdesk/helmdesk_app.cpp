// The console's application object: start-up, exit, the error box, help.
#include "admin/helmdesk/helmdesk_app.h"

#include "admin/helmdesk/helmdesk_view.h"
#include "admin/helmdesk/images.h"
#include "admin/helmdesk/list_panes.h"
#include "admin/helmdesk/main_frame.h"
#include "admin/helmdesk/model/strings.h"
#include "basekit.h"
#include "cofferhub.h"
#include "platform/gui/mvgui.h"
#include "rosterhub.h"

namespace {

// Not owning: the constructor sets it and the destructor clears it, so instance() answers null
// outside the object's lifetime.
CHelmdeskApp* theApp = nullptr;

QString caption() {
    return QString::fromLatin1(helmdesk::ConsoleString(helmdesk::kIdsAppTitle));
}

} // namespace

CHelmdeskApp::CHelmdeskApp() {
    theApp = this;
}

CHelmdeskApp::~CHelmdeskApp() {
    // A null frame_ after ExitInstance makes this a no-op. The managers are not stopped here, so
    // ExitInstance has to run first.
    delete frame_;
    if (theApp == this)
        theApp = nullptr;
}

CHelmdeskApp* CHelmdeskApp::instance() {
    return theApp;
}

QWidget* CHelmdeskApp::mainWindow() const {
    return frame_;
}

// Starts the managers in table order and stops at the first failure. The started flags record how
// far it got: a repeated call skips those already running, and stopManagers ends just the flagged
// ones.
bool CHelmdeskApp::startManagers() {
    struct Manager {
        BOOL (*init)(ManagerInitBlock*);
        bool* started;
        const PropertyRule** rules;
        unsigned failed, mismatch;
    } managers[] = {
        {InitDomainManager, &domainStarted_, nullptr, 61231, 61232},
        {InitMailboxManager, &mailboxStarted_, &mailboxRules_, 61233, 61234},
        {InitMailingListManager, &rosterStarted_, &rosterRules_, 61274, 61275},
    };
    for (Manager& m : managers) {
        if (*m.started)
            continue;
        // A fresh zeroed block for each manager, so no version or rules pointer carries over from
        // the one before.
        ManagerInitBlock block{};
        block.Size = MANAGER_INIT_BLOCK_SIZE;
        block.RequestedVersion = MANAGER_INTERFACE_VERSION;
        if (!m.init(&block)) {
            ReportError(GetLastError(), m.failed);
            return false;
        }
        if (block.Version != MANAGER_INTERFACE_VERSION) {
            helmdesk::Message mismatch;
            mismatch.id = m.mismatch;
            // Requested version first, then the one the manager reported.
            mismatch.inserts = {std::to_string(MANAGER_INTERFACE_VERSION),
                                std::to_string(static_cast<int>(block.Version))};
            mismatch.style = helmdesk::kBoxIconError;
            Show(mismatch);
            return false;
        }
        *m.started = true;
        if (m.rules != nullptr)
            *m.rules = block.PropertyRules;
    }
    return true;
}

// Ends the managers in the reverse of their starting order, then drops the rule pointers they
// supplied, so the accessors answer null afterwards.
void CHelmdeskApp::stopManagers() {
    if (rosterStarted_)
        TermMailingListManager();
    if (mailboxStarted_)
        TermMailboxManager();
    if (domainStarted_)
        TermDomainManager();
    rosterStarted_ = mailboxStarted_ = domainStarted_ = false;
    mailboxRules_ = rosterRules_ = nullptr;
}

bool CHelmdeskApp::InitInstance() {
    mvgui::ensureApplication();
    mvgui::Dialog::setHelpHandler(
        [](QWidget* window, DWORD topic) { ShowHelpTopic(static_cast<HWND>(window), topic); });
    // A page that cannot be shown is told in a box, not only on stderr.
    SetHelpErrorBox([](HWND owner, const char* text, const char* caption) {
        mvgui::messageBox(mvgui::windowOf(owner), QString::fromUtf8(text),
                          QString::fromUtf8(caption), mvgui::kMbOk | mvgui::kMbIconExclamation);
    });
    // Must come before the first return false: ExitInstance saves settings_ even after a failed
    // start, and without this load it would write defaults over the stored settings.
    helmdesk::LoadSettings(settings_);
    if (!startManagers())
        return false;
    helmdesk::UseIconTheme();
    small_ = helmdesk::LoadSmallImages();
    if (small_.isEmpty())
        return false;
    large_ = helmdesk::LoadLargeImages();
    if (large_.isEmpty())
        return false;
    RegisterListPanes();
    frame_ = new CMainFrame;
    FillCreatePopups(frame_);
    frame_->view()->InitialUpdate();
    frame_->UpdateCommands();
    return true;
}

void CHelmdeskApp::ExitInstance() {
    // The tree closes its servers' handles before the managers go.
    delete frame_;
    // Keeps the destructor from deleting the frame twice, and any later box from using a dead
    // parent.
    frame_ = nullptr;
    stopManagers();
    // QPixmaps must not outlive the QApplication, so they are released here and not left to the
    // destructor.
    small_.clear();
    large_.clear();
    helmdesk::SaveSettings(settings_);
}

int CHelmdeskApp::ReportError(DWORD code, unsigned messageId, const QString* first,
                              const QString* second, unsigned style) {
    // a and b live until the text is built, since only their addresses are passed. A null insert
    // stays null, while an empty QString arrives as an empty string. Before the frame exists, the
    // box has no parent.
    std::string a = first != nullptr ? first->toStdString() : std::string();
    std::string b = second != nullptr ? second->toStdString() : std::string();
    std::string text = helmdesk::ReportErrorText(code, messageId, first != nullptr ? &a : nullptr,
                                                 second != nullptr ? &b : nullptr);
    return mvgui::messageBox(frame_, QString::fromStdString(text), caption(), style);
}

int CHelmdeskApp::Show(const helmdesk::Message& message) {
    return mvgui::messageBox(frame_, QString::fromStdString(helmdesk::MessageText(message)),
                             caption(), message.style);
}

void CHelmdeskApp::WinHelp(DWORD data) {
    // Strips the 0x20000 offset: 0x20836 becomes 0x836, topic 2102. Values up to and including
    // 0x20000 pass unchanged, so a bare topic number works too.
    DWORD topic = data > 0x20000 ? data - 0x20000 : data;
    ShowHelpTopic(static_cast<HWND>(frame_), topic);
}
