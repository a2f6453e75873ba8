// The property sheet frame: pages loaded on first show, presses all or nothing.
#include "admin/helmpanes/record_sheet.h"

#include <QSignalBlocker>
#include <QVBoxLayout>

#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

RecordPage::RecordPage(QWidget* parent, const char* className, DWORD helpTopic)
    : QWidget(parent), helpTopic_(helpTopic) {
    setObjectName(className);
}

bool RecordPage::activate() {
    if (loaded_)
        return reactivate();
    mvgui::WaitCursor wait;
    // A failed load leaves loaded_ false, so the next activation tries again. After a successful
    // one, reactivate runs at once as well.
    loaded_ = load();
    return loaded_ && reactivate();
}

void RecordPage::setModified() {
    // The search climbs the parents because the tab widget puts the page inside its own container,
    // so the sheet is not the direct parent.
    for (QWidget* up = parentWidget(); up != nullptr; up = up->parentWidget())
        if (auto* sheet = dynamic_cast<RecordSheet*>(up)) {
            sheet->pageModified();
            return;
        }
}

RecordSheet::RecordSheet(QWidget* parent, const char* className, DWORD helpTopic)
    : Dialog(parent, className, QString(), helpTopic) {
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);
    addButtons(layout, Ok | Cancel | Apply | Help);
    connect(tabs_, &QTabWidget::currentChanged, this, &RecordSheet::tabChanging);
}

RecordSheet::~RecordSheet() {
    // Runs even when done has already told the pages, so closing must bear being called twice. The
    // pages still exist here: child widgets are deleted later, by the base destructor.
    for (RecordPage* page : pages_)
        page->closing();
}

void RecordSheet::addPage(RecordPage* page, const QString& caption) {
    // The first tab added becomes current and would signal tabChanging, loading the page before
    // run.
    QSignalBlocker quiet(tabs_);
    pages_.push_back(page);
    tabs_->addTab(page, caption);
}

int RecordSheet::run() {
    if (pages_.empty())
        return 2;
    current_ = 0;
    {
        QSignalBlocker quiet(tabs_);
        tabs_->setCurrentIndex(0);
    }
    pages_[0]->activate();
    return mvgui::runModal(*this);
}

void RecordSheet::pageModified() {
    if (QPushButton* apply = button("12321"))
        apply->setEnabled(true);
}

void RecordSheet::cancelToClose() {
    if (QPushButton* cancel = button("2"))
        cancel->setText("Close");
}

// The signal comes after the tab has switched, so a refusal has to switch back. The page being
// left is validated before the new one loads, and current_ moves only when both agree.
void RecordSheet::tabChanging(int index) {
    if (index == current_ || index < 0)
        return;
    const int previous = current_;
    auto back = [&] {
        // Without the blocker, switching back would enter tabChanging again.
        QSignalBlocker quiet(tabs_);
        tabs_->setCurrentIndex(previous);
    };
    if (previous >= 0 && !pages_[static_cast<size_t>(previous)]->validate())
        return back();
    if (!pages_[static_cast<size_t>(index)]->activate())
        return back();
    current_ = index;
}

bool RecordSheet::press() {
    if (current_ >= 0 && !pages_[static_cast<size_t>(current_)]->validate())
        return false;
    // Pages never loaded hold no edits and are passed over. The first other page that refuses is
    // brought to the front, with current_ set by hand because the signal is blocked.
    for (RecordPage* page : pages_)
        if (page->loaded() && page != pages_[static_cast<size_t>(current_)] && !page->validate()) {
            QSignalBlocker quiet(tabs_);
            tabs_->setCurrentWidget(page);
            current_ = tabs_->currentIndex();
            return false;
        }
    Press press;
    for (RecordPage* page : pages_)
        if (page->loaded())
            page->collect(press);
    mvgui::WaitCursor wait;
    std::string failure;
    DWORD error = 0;
    if (press.run(server(), &failure, &error))
        return true;
    ReportFailure(error, failure);
    return false;
}

bool RecordSheet::onOk() {
    return press();
}

bool RecordSheet::onApply() {
    if (!press())
        return false;
    // Only reached once the writes have landed; if the record cannot be opened again, the sheet
    // ends with 2.
    if (!reopen()) {
        done(2);
        return false;
    }
    cancelToClose();
    return true;
}

void RecordSheet::done(int result) {
    if (!closed_) {
        // Set before the loop, so a repeated done does not tell the pages again.
        closed_ = true;
        for (RecordPage* page : pages_)
            page->closing();
    }
    Dialog::done(result);
}

} // namespace helmpanes
