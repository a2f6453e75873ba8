/*
 * secret_field.h - a password field that never holds a stored secret. By
 * default a stored one shows a fixed mask and the first edit drops it; at OK
 * untouched keeps the stored secret, emptied deletes it, typed replaces it.
 * Where no secret may be deleted (a mailbox's password), the field starts
 * empty with "(unchanged)" and a blank one keeps the secret. The typed text
 * is wiped when the dialog closes.
 *
 * Who includes it: the dialogs with a password field, the stores' and the
 * lists' plug-in dialogs too. Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_SECRET_FIELD_H
#define MERVANE_ADMIN_HELMPANES_SECRET_FIELD_H

#include <string>

#include <QLineEdit>

#include "admin/helmpanes/model/secret_edit.h"

namespace helmpanes {

// What an emptied field asks for.
enum class SecretBlank { Deletes, Keeps };

class SecretField {
  public:
    // Makes field a password field: with Deletes it shows the mask when a
    // secret is stored and takes maxLength characters (0: as many as the
    // field's own limit); with Keeps it starts empty saying "(unchanged)".
    SecretField(QLineEdit* field, bool stored, SecretBlank blank = SecretBlank::Deletes,
                int maxLength = 99)
        : field_(field), blank_(blank) {
        field_->setEchoMode(QLineEdit::Password);
        if (blank_ == SecretBlank::Keeps) {
            field_->setPlaceholderText("(unchanged)");
            return;
        }
        if (maxLength > 0)
            field_->setMaxLength(maxLength);
        if (stored)
            field_->setText(mask());
        QObject::connect(field_, &QLineEdit::textEdited, field_, [this](const QString& text) {
            if (touched_)
                return;
            touched_ = true;
            QString typed = text;
            typed.remove(QChar(0x2022)); // the mask is no part of what is typed
            field_->setText(typed);
        });
    }
    SecretEdit edit() const {
        if (blank_ == SecretBlank::Keeps)
            return field_->text().isEmpty() ? SecretEdit::Keep : SecretEdit::Replace;
        return !touched_                  ? SecretEdit::Keep
               : field_->text().isEmpty() ? SecretEdit::Delete
                                          : SecretEdit::Replace;
    }
    // edit() as a store's own enum of the same three values.
    template <typename Edit> Edit editAs() const {
        switch (edit()) {
        case SecretEdit::Keep:
            return Edit::Keep;
        case SecretEdit::Delete:
            return Edit::Delete;
        case SecretEdit::Replace:
            break;
        }
        return Edit::Replace;
    }
    std::string typed() const {
        return touched_ || blank_ == SecretBlank::Keeps ? field_->text().toStdString()
                                                        : std::string();
    }
    // Wipes what was typed (the dialog closes).
    void clear() {
        field_->clear();
        field_->setText(QString());
    }

  private:
    // A fixed mask, never the stored secret's length.
    static QString mask() { return QString(8, QChar(0x2022)); }

    QLineEdit* field_;
    SecretBlank blank_;
    bool touched_ = false;
};

} // namespace helmpanes

#endif
