// The access-key boxes and the server's default access keys dialog (214).
#include "admin/helmpanes/access_keys.h"

#include <QGroupBox>
#include <QVBoxLayout>

#include "admin/helmpanes/model/failure_text.h"
#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

// Lays out the access-key check boxes in titled groups, converts them to and from a KeyStates
// array, and runs the dialog that edits the server-wide default keys with them. Both sides index
// by key position, not by the order on screen. Clicks and the two buttons run the changed
// callback, while showStates fills the boxes silently. The dialog reads the stored string once,
// when it is built, and on OK writes only if the ticks differ from it.
AccessKeyBoxes::AccessKeyBoxes(QWidget* parent, std::function<void()> changed)
    : QWidget(parent), changed_(std::move(changed)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    struct Group {
        const char* title;
        int first, count;
    } const groups[] = {{"Mail Client Keys", 0, 2},
                        {"Mail Operation Keys", 2, 3},
                        {"Remote Management Keys", 5, 2}};
    // The ranges 0-1, 2-4 and 5-6 together cover the seven entries of kKeyBoxes. An entry outside
    // them would leave its slot in boxes_ null, and the loops over boxes_ would then dereference
    // it.
    for (const Group& group : groups) {
        auto* box = new QGroupBox(group.title, this);
        auto* inner = new QVBoxLayout(box);
        for (int i = group.first; i < group.first + group.count; ++i) {
            const KeyBox& key = kKeyBoxes[i];
            QCheckBox* check = mvgui::makeCheck(this, key.id, key.label);
            inner->addWidget(check);
            boxes_[static_cast<size_t>(key.position)] = check;
            // Qt emits clicked for the user's action but not for setChecked, so filling the boxes
            // from code does not report a change.
            connect(check, &QCheckBox::clicked, this, [this] {
                if (changed_)
                    changed_();
            });
        }
        layout->addWidget(box);
    }
    auto* buttons = new QHBoxLayout;
    full_ = mvgui::makeButton(this, "1346", "F&ull Access");
    none_ = mvgui::makeButton(this, "1347", "&No Access");
    buttons->addWidget(full_);
    buttons->addWidget(none_);
    layout->addLayout(buttons);
    connect(full_, &QPushButton::clicked, this, [this] { setAll(true); });
    connect(none_, &QPushButton::clicked, this, [this] { setAll(false); });
}

void AccessKeyBoxes::showStates(const KeyStates& states) {
    for (size_t i = 0; i < boxes_.size(); ++i)
        boxes_[i]->setChecked(states[i]);
}

KeyStates AccessKeyBoxes::states() const {
    KeyStates states{};
    for (size_t i = 0; i < boxes_.size(); ++i)
        states[i] = boxes_[i]->isChecked();
    return states;
}

void AccessKeyBoxes::setKeysEnabled(bool enabled) {
    for (QCheckBox* box : boxes_)
        box->setEnabled(enabled);
    full_->setEnabled(enabled);
    none_->setEnabled(enabled);
}

void AccessKeyBoxes::setAll(bool ticked) {
    for (QCheckBox* box : boxes_)
        box->setChecked(ticked);
    // setChecked emits no clicked, so the callback is run here, once after the last box rather
    // than once per box. It may be empty, as in the server dialog.
    if (changed_)
        changed_();
}

namespace {

const char* const kServerKeys = "DefServerMbxAccessKeys";

} // namespace

CServerAccessKeysDialog::CServerAccessKeysDialog(QWidget* parent, ServerHandle* server)
    : Dialog(parent, "CServerAccessKeysDialog", "Default Mailbox Access keys on %1", 2032),
      server_(server) {
    // Unreadable: no box ticked.
    std::string read = ReadServerString(server, nullptr, kServerKeys, 9).value_or("");
    keys_ = AccessKeyEdit(read, read, read);
    auto* layout = new QVBoxLayout(this);
    boxes_ = new AccessKeyBoxes(this, {});
    layout->addWidget(boxes_);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);
    boxes_->showStates(keys_.shownStates());
}

bool CServerAccessKeysDialog::onOk() {
    const KeyStates states = boxes_->states();
    if (!keys_.changes(states))
        return true;
    const std::string keys = keys_.result(states);
    // The length counts the terminating null, which REG_SZ data includes.
    if (!SetMailServerProperty(server_, nullptr, REG_SZ, kServerKeys, keys.c_str(),
                               static_cast<DWORD>(keys.size() + 1))) {
        ReportFailure(GetLastError(), "Cannot set the default mailbox access keys");
        return false;
    }
    // Reached only after a successful write; after a failure keys_ is not told of the new string.
    keys_.wrote(keys, states);
    return true;
}

} // namespace helmpanes
