/*
 * field_width.h - fields as wide as the values they show: a width given in
 * characters of the field's own font, grown to the text the field holds
 * (up to a limit), so a number, a host name or a folder reads whole.
 *
 * The GUI thread only. Call after the field has its text.
 */
#ifndef MERVANE_PLATFORM_GUI_FIELD_WIDTH_H
#define MERVANE_PLATFORM_GUI_FIELD_WIDTH_H

#include <QLineEdit>

namespace mvgui {

// The width of chars average characters of the widget's font.
int charsWidth(const QWidget* widget, int chars);
// Sets edit's minimum width to show chars characters, or its text when that
// is wider, but no more than maxChars characters (0: chars).
void fitField(QLineEdit* edit, int chars, int maxChars = 0);

} // namespace mvgui

#endif
