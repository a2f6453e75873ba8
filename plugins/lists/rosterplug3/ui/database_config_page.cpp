// The database list's configuration page (dialog 107 "Database").
#include <cstring>
#include <memory>

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>

#include "admin/helmpanes/secret_field.h"
#include "platform/boundary.h"
#include "platform/gui/mvgui.h"
#include "plugins/lists/shared/config_page_state.h"

namespace {

using listplugin::ConfigPageEdit;

// Ties a control's object name to its label and to the setting name that value() and setValue()
// understand, so build and apply can walk the same table.
struct Field {
    const char* id;
    const char* label;
    const char* setting;
};
// The table order is the order of the rows on the page, whatever the ids. The SQL text is not
// listed because it needs a multi-line control.
const Field kLines[] = {
    {"1000", "Data source &name:", "DataSourceName"},
    {"1011", "Data source &user id:", "DataSourceUser"},
    {"1009", "Data source &pass:", "DataSourcePass"},
    {"1002", "Database &login timeout:", "LoginTimeout"},
    {"1003", "Database query &timeout:", "QueryTimeout"},
};

void build(QWidget* page, ConfigPageEdit* edit) {
    auto* layout = new QGridLayout(page);
    int row = 0;
    for (const Field& field : kLines) {
        QLineEdit* line = mvgui::makeEdit(page, field.id);
        auto* label = new QLabel(field.label, page);
        // With a buddy set, the "&" shortcut in the label moves the focus to its edit field.
        label->setBuddy(line);
        layout->addWidget(label, row, 0);
        layout->addWidget(line, row, 1);
        ++row;
        // The stored password is never shown: typing replaces it, a blank
        // keeps it. The field's SecretField lives as long as its change
        // handler below.
        std::shared_ptr<helmpanes::SecretField> secret;
        if (std::strcmp(field.setting, "DataSourcePass") == 0)
            secret =
                std::make_shared<helmpanes::SecretField>(line, true, helmpanes::SecretBlank::Keeps);
        else
            line->setText(QString::fromStdString(edit->value(field.setting)));
        // The pattern also accepts an empty text, which stands for "not set".
        if (std::strcmp(field.setting, "LoginTimeout") == 0 ||
            std::strcmp(field.setting, "QueryTimeout") == 0)
            line->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), line));
        const std::string setting = field.setting;
        // Connected after the first text is filled in, so loading the page does not report a
        // change. The page is the context object, so the connection ends with it. The edit object
        // is held as a bare pointer and must outlive the page.
        QObject::connect(
            line, &QLineEdit::textChanged, page, [page, edit, setting, secret](const QString& t) {
                // Each keystroke is compared with the stored value, so typing the old text back
                // reports "unchanged" again. The password has no readable value to compare with,
                // so its SecretField decides.
                listplugin::tellChanged(
                    page, secret != nullptr ? secret->edit() != helmpanes::SecretEdit::Keep
                                            : t.toStdString() != edit->value(setting.c_str()));
            });
    }
    auto* sql = new QPlainTextEdit(page);
    sql->setObjectName("1001");
    auto* label = new QLabel("&SQL query:", page);
    label->setBuddy(sql);
    layout->addWidget(label, row, 0);
    layout->addWidget(sql, row, 1);
    sql->setPlainText(QString::fromStdString(edit->value("SqlStatement")));
    QObject::connect(sql, &QPlainTextEdit::textChanged, page, [page, edit, sql] {
        listplugin::tellChanged(page,
                                sql->toPlainText().toStdString() != edit->value("SqlStatement"));
    });
}

// Sends back every field, touched or not. This relies on setValue to ignore equal values and to
// take a blank password as "keep".
void apply(QWidget* page, ConfigPageEdit* edit) {
    for (const Field& field : kLines)
        edit->setValue(field.setting,
                       mvgui::control<QLineEdit>(page, field.id)->text().toStdString());
    edit->setValue("SqlStatement",
                   mvgui::control<QPlainTextEdit>(page, "1001")->toPlainText().toStdString());
}

} // namespace

// C linkage and default visibility keep this name plain and exported, so it can be looked up when
// the library is loaded at run time.
extern "C" __attribute__((visibility("default"))) LRESULT
Rosterplug3uiPage(HWND window, UINT message, WPARAM, LPARAM lParam) {
    return mv::guard<LRESULT>(
        0, [&] { return listplugin::pageProcedure(window, message, lParam, build, apply); });
}
