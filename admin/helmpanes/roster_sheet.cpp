// The mail-list property sheet: its pages, the all-or-nothing press and Apply's reopening.
#include "admin/helmpanes/roster_sheet.h"

#include <QLabel>
#include <QVBoxLayout>

#include "admin/helmpanes/members_page.h"
#include "admin/helmpanes/roster_config_page.h"
#include "admin/helmpanes/roster_pages.h"
#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

// Only stores the sheet pointer and the help topic. It reads nothing from the list, so building a
// page that is never shown costs no load.
RosterPage::RosterPage(CRosterSheet* sheet, const char* className, DWORD helpTopic)
    : QWidget(nullptr), sheet_(sheet), helpTopic_(helpTopic) {
    setObjectName(className);
}

// The flag is set before load(), so a load() that leads back here returns at once instead of
// starting again. It is not cleared again in this class: Apply reopens the list but does not load
// a shown page a second time.
void RosterPage::ensureLoaded() {
    if (loaded_)
        return;
    loaded_ = true;
    load();
}

// The flag has to change before the sheet is told, because pageModified() works out Apply's state
// by asking the pages for theirs.
void RosterPage::setModified() {
    modified_ = true;
    sheet_->pageModified();
}

void RosterPage::setUnmodified() {
    modified_ = false;
    sheet_->pageModified();
}

namespace {

// In place of the members when the plug-in does not list them: why not.
class CRosterNoMembersPage : public RosterPage {
  public:
    // load() is empty because the constructor already sets the text. The inherited validate() and
    // write methods answer true, so this page can be loaded without ever holding up a press.
    CRosterNoMembersPage(CRosterSheet* sheet, bool remote)
        : RosterPage(sheet, "CRosterNoMembersPage", 2022) {
        auto* layout = new QVBoxLayout(this);
        auto* why = new QLabel(
            remote ? "The members of this list are kept outside the configuration, on the "
                     "mail server's own machine, and cannot be shown from another machine. "
                     "List or change them there."
                   : "The membership plug-in of this list does not show its members.",
            this);
        why->setObjectName("why");
        why->setWordWrap(true);
        layout->addWidget(why);
        layout->addStretch(1);
    }

  protected:
    void load() override {}
};

} // namespace

CRosterSheet::CRosterSheet(QWidget* parent, RosterSheetModel& model)
    : Dialog(parent, "CRosterSheet", QString(), 2020), model_(model) {
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("tabs");
    layout->addWidget(tabs_, 1);
    addButtons(layout, Ok | Cancel | Apply | Help);

    // A list whose format is below 2 gets just General and Members. The fullest sheet, a digest
    // list whose plug-in has a configuration dialog, has seven tabs.
    const DWORD format = model_.formatVersion();
    const MembershipPluginInfo& info = model_.pluginInfo();
    addPage(new CRosterGeneralPage(this), "General");
    if (format >= 2) {
        addPage(new CRosterMessagesPage(this), "Messages");
        addPage(new CRosterSecurityPage(this), "Security");
    }
    if (format >= 2 && model_.isDigest())
        addPage(new CRosterDigestPage(this), "Digest");
    if (info.MemberAccess != MemberAccessHide)
        addPage(new CRosterMembersPage(this), "Members");
    else
        addPage(new CRosterNoMembersPage(this, !IsLocalMachine(model_.server())), "Members");
    if (format >= 2)
        addPage(new CRosterScriptPage(this), "Header script");
    if (format >= 2 && info.ConfigDialogId != 0)
        addPage(new CRosterConfigPage(this), model_.pluginName().c_str());

    // Every tab in view, none behind scroll arrows (a digest list has
    // seven): the row of tabs sets the sheet's least width.
    tabs_->setUsesScrollButtons(false);
    tabs_->setElideMode(Qt::ElideNone);

    const std::string name = model_.pluginName();
    setWindowTitle(QString::fromStdString(name + " " + model_.address()));
    // The signal is connected only after the tabs are added, so building the sheet does not run
    // currentChanged(). The front page must therefore be loaded by hand here, and current_ keeps
    // its initial 0, which is that page.
    pages_.front()->ensureLoaded();
    connect(tabs_, &QTabWidget::currentChanged, this, &CRosterSheet::currentChanged);
}

// The pages are child widgets and are destroyed only after this body, so they can still be called
// here. After a successful OK they have had listClosing() once already, so a page's listClosing()
// must bear being called twice.
CRosterSheet::~CRosterSheet() {
    // The pages release what the plug-in lent them while the list is open.
    for (RosterPage* page : pages_)
        page->listClosing();
}

// The position in pages_ must equal the tab's index, since currentChanged() and press() use the
// one to find the other. Add tabs only through here, and never reorder them. The tab widget owns
// the page; pages_ merely points to it.
template <typename Page> Page* CRosterSheet::addPage(Page* page, const char* title) {
    tabs_->addTab(page, title);
    pages_.push_back(page);
    return page;
}

// Recomputed over all the pages, so one page becoming unmodified does not switch Apply off while
// another still has edits.
void CRosterSheet::pageModified() {
    bool any = false;
    for (RosterPage* page : pages_)
        any = any || page->modified();
    if (QPushButton* apply = button("12321"))
        apply->setEnabled(any);
}

void CRosterSheet::endWithFailure() {
    done(2);
}

void CRosterSheet::currentChanged(int index) {
    if (switching_ || index < 0)
        return;
    // Leaving a page takes its data: a refusal keeps it in front.
    RosterPage* leaving = pages_[static_cast<size_t>(current_)];
    // The tab has already switched when this signal arrives, so a refusal must switch it back.
    // That emits the signal again from inside setCurrentIndex(): going from tab 0 to 2, the nested
    // call brings index 0, and without switching_ page 0 would be validated and refuse a second
    // time.
    if (leaving->loaded() && !leaving->validate()) {
        switching_ = true;
        tabs_->setCurrentIndex(current_);
        switching_ = false;
        return;
    }
    current_ = index;
    RosterPage* page = pages_[static_cast<size_t>(index)];
    page->ensureLoaded();
    setHelpTopic(page->helpTopic());
}

// Shared by OK and Apply. Only the front page is validated, because every other loaded page passed
// validate() when it was left.
bool CRosterSheet::press() {
    RosterPage* front = pages_[static_cast<size_t>(current_)];
    if (front->loaded() && !front->validate())
        return false;
    // Every shown page's properties land together or not at all.
    WriteFailure failure;
    bool written = model_.writePress(
        [this](WriteFailure* failed) {
            // Pages never shown are skipped, as they have no loaded values to compare or write.
            // The first failure stops the loop, and its error and property come back through
            // failed for the message.
            for (RosterPage* page : pages_)
                if (page->loaded() && !page->writeProperties(failed))
                    return false;
            return true;
        },
        &failure);
    if (!written) {
        ReportFailure1(failure.error, "Cannot set mail list property %1", failure.property);
        return false;
    }
    // Only after the commit: had a page taken its edits as stored before a rollback, the next
    // press would find no difference and leave them unwritten.
    for (RosterPage* page : pages_)
        if (page->loaded())
            page->propertiesStored();
    // Members and the plug-in's settings leave the hive: after the properties.
    bool done = true;
    // One page's failure does not stop the others from being handed over. It only makes the press
    // answer false, with the properties already committed.
    for (RosterPage* page : pages_)
        if (page->loaded() && !page->applyOutside())
            done = false;
    return done;
}

bool CRosterSheet::onOk() {
    if (!press())
        return false;
    // Closing writes the members the plug-in holds: a failure there is told
    // and the sheet stays with the list opened again.
    for (RosterPage* page : pages_)
        page->listClosing();
    if (!model_.close()) {
        ReportFailure1(GetLastError(), "Cannot save the members of mail list %1", model_.address());
        bool closeFailed = false;
        // A false answer alone does not end the sheet. Only a null list does, because the pages
        // would then have nothing to work on.
        if (!model_.closeAndReopen(&closeFailed) && model_.list() == nullptr) {
            ReportFailure1(GetLastError(), "Cannot open mail list %1.", model_.address());
            done(2);
            return false;
        }
        // The pages gave up what the plug-in lent them before the close, so they must hear of the
        // new handle before the user goes on editing.
        for (RosterPage* page : pages_)
            page->listReopened();
        return false;
    }
    return true;
}

bool CRosterSheet::onApply() {
    if (!press())
        return false;
    bool closeFailed = false;
    // Three outcomes: true, the list is open again; false with a null list, the sheet ends with 2;
    // false with a list, the failure is told and the pages move on to the handle now open.
    if (!model_.closeAndReopen(&closeFailed)) {
        if (model_.list() == nullptr) {
            ReportFailure1(GetLastError(), "Cannot open mail list %1.", model_.address());
            done(2);
            return false;
        }
        ReportFailure1(GetLastError(), "Cannot save the members of mail list %1", model_.address());
    }
    for (RosterPage* page : pages_)
        page->listReopened();
    // What was applied is committed and cannot be taken back by leaving, so the button no longer
    // promises to cancel it.
    if (QPushButton* cancel = button("2"))
        cancel->setText("Close");
    // The modified flags stay set when the members were not saved, so a later pageModified() still
    // finds something to apply.
    if (closeFailed)
        return false;
    for (RosterPage* page : pages_)
        page->setModifiedQuietly(false);
    return true;
}

int CRosterSheet::run() {
    return mvgui::runModal(*this);
}

int RunRosterSheet(QWidget* parent, ServerHandle* server, const char* domain, const char* name,
                   RosterHooks hooks) {
    // The model is declared before the sheet and so outlives it: the sheet's destructor lets the
    // pages release their loans while the model still exists. A null domain is passed on as an
    // empty string, and a failed open answers 2, as Cancel does.
    RosterSheetModel model(server, domain != nullptr ? domain : "", name, std::move(hooks));
    std::string prefix;
    if (!model.open(&prefix)) {
        ReportFailure1(GetLastError(), prefix, model.address());
        return 2;
    }
    CRosterSheet sheet(parent, model);
    return sheet.run();
}

} // namespace helmpanes
