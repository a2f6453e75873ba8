// Fields as wide as the values they show.
#include "platform/gui/field_width.h"

#include <algorithm>

#include <QStyle>

namespace mvgui {

namespace {

// The field's frame, the line edit's inner margins of 2 px a side, its text
// margins and the cursor.
int chrome(const QLineEdit* edit) {
    const QMargins margins = edit->textMargins();
    return 2 * edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit) + 4 +
           margins.left() + margins.right() + 2;
}

} // namespace

int charsWidth(const QWidget* widget, int chars) {
    // Digits are the widest of the common characters in most fonts.
    return widget->fontMetrics().horizontalAdvance(QString(chars, QLatin1Char('0')));
}

void fitField(QLineEdit* edit, int chars, int maxChars) {
    const int least = charsWidth(edit, chars);
    const int most = charsWidth(edit, std::max(chars, maxChars));
    const int text = edit->fontMetrics().horizontalAdvance(edit->displayText());
    edit->setMinimumWidth(std::clamp(text, least, most) + chrome(edit));
}

} // namespace mvgui
