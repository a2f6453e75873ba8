/*
 * secret_field.h - a password field that never holds a stored secret: a
 * stored one shows a fixed mask; the first edit drops the mask. At OK it
 * tells what to do: untouched keeps the stored secret, emptied deletes it,
 * typed replaces it. The typed text is wiped when the dialog closes.
 *
 * Who includes it: the dialogs with a password field. Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_SECRET_FIELD_H
#define MERVANE_ADMIN_HELMPANES_SECRET_FIELD_H

#include <string>

#include <QLineEdit>

#include "admin/helmpanes/model/dialup_schedule.h"

namespace helmpanes {

class SecretField {
  public:
    // Makes field a password field showing the mask when a secret is stored.
    SecretField(QLineEdit* field, bool stored) : field_(field) {
        field_->setEchoMode(QLineEdit::Password);
        field_->setMaxLength(99);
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
        return !touched_                  ? SecretEdit::Keep
               : field_->text().isEmpty() ? SecretEdit::Delete
                                          : SecretEdit::Replace;
    }
    std::string typed() const { return touched_ ? field_->text().toStdString() : std::string(); }
    // Wipes what was typed (the dialog closes).
    void clear() {
        field_->clear();
        field_->setText(QString());
    }

  private:
    // A fixed mask, never the stored secret's length.
    static QString mask() { return QString(8, QChar(0x2022)); }

    QLineEdit* field_;
    bool touched_ = false;
};

} // namespace helmpanes

#endif
