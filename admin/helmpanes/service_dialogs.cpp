// The service control dialog (135) and the service port dialog (142).
#include "admin/helmpanes/service_dialogs.h"

#include <cstdlib>

#include <QGridLayout>
#include <QRegularExpressionValidator>
#include <QThread>
#include <QVBoxLayout>

#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

// Two dialogs act on one named mail service: one shows its state and starts or stops it, the other
// edits its port. The control dialog stores nothing; it asks for the state when built and again
// after each attempt, and its buttons follow the answer. The port dialog loads the port once, and
// its OK compares the field with that number before it checks and saves.
CServiceControlDialog::CServiceControlDialog(QWidget* parent, ServerHandle* server,
                                             std::string service, const std::string& displayName)
    : Dialog(parent, "CServiceControlDialog", QString::fromStdString(displayName), 2010),
      server_(server), service_(std::move(service)) {
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Service status:", this));
    status_ = new QLabel(this);
    status_->setObjectName("1200");
    row->addWidget(status_, 1);
    layout->addLayout(row);
    auto* actions = new QHBoxLayout;
    QPushButton* start = mvgui::makeButton(this, "1023", "&Start!");
    QPushButton* stop = mvgui::makeButton(this, "1024", "St&op!");
    actions->addWidget(start);
    actions->addWidget(stop);
    layout->addLayout(actions);
    addButtons(layout, Close | Help);
    connect(start, &QPushButton::clicked, this, [this] { startOrStop(true); });
    connect(stop, &QPushButton::clicked, this, [this] { startOrStop(false); });
    refresh();
}

// Text and buttons come from a single query, so they agree with each other. The state is not
// polled: a change made elsewhere shows only at the next call.
void CServiceControlDialog::refresh() {
    ServiceStateView state = ServiceStateOf(server_, service_.c_str());
    status_->setText(state.text);
    button("1023")->setEnabled(state.canStart);
    button("1024")->setEnabled(state.canStop);
}

// The call runs on the dialog's own thread, so the window does not respond until it returns.
void CServiceControlDialog::startOrStop(bool start) {
    mvgui::WaitCursor wait;
    // Both block until the service has reached its state or the wait failed.
    BOOL done = start ? StartMailService(server_, service_.c_str())
                      : StopMailService(server_, service_.c_str());
    if (done)
        QThread::msleep(250);
    else
        ReportFailure1(GetLastError(),
                       start ? "Could not start %1 service" : "Could not stop %1 service",
                       service_);
    // Needed after a failure as well, since the service may have changed state even though the
    // wait failed.
    refresh();
}

CServicePortDialog::CServicePortDialog(QWidget* parent, ServerHandle* server,
                                       const std::string& service)
    : Dialog(parent, "CServicePortDialog", QString::fromStdString(service + " service on %1"),
             2012),
      port_(server, service) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    auto* label = new QLabel("&Port:", this);
    field_ = mvgui::makeEdit(this, "1263");
    field_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), field_));
    label->setBuddy(field_);
    grid->addWidget(label, 0, 0);
    grid->addWidget(field_, 0, 1);
    useDefault_ = mvgui::makeCheck(this, "1061", "Use default");
    grid->addWidget(useDefault_, 1, 1);
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help);
    SetCaptionMachineName(this, server);

    field_->setText(QString::number(port_.loadedPort()));
    // The box reflects equal numbers only, so a port stored explicitly with the default's value
    // also opens as "Use default" with the field disabled.
    const bool isDefault = port_.loadedPort() == port_.defaultPort();
    useDefault_->setChecked(isDefault);
    field_->setEnabled(!isDefault);
    connect(useDefault_, &QCheckBox::clicked, this, &CServicePortDialog::useDefaultClicked);
}

// The box is only a way to fill the field; onOk reads the field and never the box. Unticking
// leaves the default number in place as a starting point, with the caret behind it and nothing
// selected.
void CServicePortDialog::useDefaultClicked(bool checked) {
    if (checked) {
        field_->setText(QString::number(port_.defaultPort()));
        field_->setEnabled(false);
        return;
    }
    field_->setEnabled(true);
    field_->setFocus();
    field_->end(false);
}

bool CServicePortDialog::onOk() {
    const std::string text = field_->text().toStdString();
    // Compared as a number, so "0025" counts as unchanged when 25 was loaded. The test comes
    // before the range check, so an untouched port ends the dialog without being judged. Empty
    // text is excluded because strtoul reads it as 0, which would match a loaded port of 0.
    if (std::strtoul(text.c_str(), nullptr, 10) == port_.loadedPort() && !text.empty()) {
        done(2);
        return false;
    }
    unsigned port = 0;
    // Bounds are inclusive, so 0 is accepted; a field that fails the check keeps the dialog open.
    if (!mvgui::readUnsignedField(field_, 0, 65535, &port))
        return false;
    if (port == port_.loadedPort()) {
        done(2);
        return false;
    }
    // A port that could not be stored is told, and the dialog stays for
    // another try or Cancel.
    if (!port_.save(port)) {
        ReportFailure1(GetLastError(), "Could not store the port of the %1 service",
                       port_.service());
        field_->setFocus();
        return false;
    }
    return true;
}

} // namespace helmpanes
