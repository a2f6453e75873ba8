// Every picture of the gallery, looked at as an administrator would: each
// text fits its control, no label shows a raw "&", no sheet hides tabs
// behind scroll arrows, and no dialog warns on the way (the mail-list sheet
// of a list made without BounceAction among them).
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "admin/helmpanes/gallery/gallery_run.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

// A label's text as shown: a mnemonic's "&" goes when the label has a buddy.
QString shownText(const QString& text, bool mnemonic) {
    // Without a buddy a QLabel paints the "&" itself, so it has to count towards the width.
    if (!mnemonic)
        return text;
    QString shown;
    for (int i = 0; i < text.size(); ++i) {
        // Steps over the "&" and takes the next character unseen, so "A && &B" becomes "A & B". An
        // "&" at the very end has nothing after it and is kept.
        if (text[i] == '&' && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

// A lone "&" (not "&&").
bool hasMnemonic(const QString& text) {
    for (int i = 0; i < text.size(); ++i)
        if (text[i] == '&') {
            // A pair is skipped as a whole, or its second "&" would be taken for a lone one. An
            // "&" that ends the text counts as lone.
            if (i + 1 < text.size() && text[i + 1] == '&')
                ++i;
            else
                return true;
        }
    return false;
}

int widest(const QFontMetrics& metrics, const QString& text) {
    int width = 0;
    // Lines are measured one by one, because the widest of them sets the room needed, not their
    // sum.
    for (const QString& line : text.split('\n'))
        width = std::max(width, metrics.horizontalAdvance(line));
    return width;
}

// What does not fit in the dialog as it is shown, one line per fault.
std::vector<std::string> faults(QDialog* dialog) {
    std::vector<std::string> found;
    auto fault = [&](QWidget* w, const QString& text, int needed, int room) {
        found.push_back(std::string(w->metaObject()->className()) + " " +
                        w->objectName().toStdString() + " \"" + text.toStdString() + "\" needs " +
                        std::to_string(needed) + " px, has " + std::to_string(room));
    };
    // The search goes down through all levels of children. Widgets on a tab page that is not in
    // front are not visible and are passed over, so a page is measured in the picture that shows
    // it.
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        if (!w->isVisible())
            continue;
        const QFontMetrics metrics(w->font());
        const int frame = w->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w);
        // The first class that matches decides how a widget is measured; widgets of other classes
        // are not checked.
        if (auto* label = qobject_cast<QLabel*>(w)) {
            const QString text = label->text();
            // Wrapped text breaks to suit the width and rich text has markup in it, so a plain
            // line measure would be wrong for both.
            if (text.isEmpty() || label->wordWrap() || Qt::mightBeRichText(text))
                continue;
            // Does not end the label's checks: the same label can also be reported as too narrow
            // below.
            if (hasMnemonic(text) && label->buddy() == nullptr)
                found.push_back("label \"" + text.toStdString() + "\" shows a raw &");
            const QString shown = shownText(text, label->buddy() != nullptr);
            const int needed = widest(metrics, shown);
            // contentsRect leaves out the frame but not the label's own margin, which lies on both
            // sides.
            const int room = label->contentsRect().width() - 2 * label->margin();
            if (needed > room)
                fault(w, shown, needed, room);
        } else if (qobject_cast<QCheckBox*>(w) != nullptr ||
                   qobject_cast<QRadioButton*>(w) != nullptr) {
            // The hint covers the indicator and its spacing as well as the text, so it is compared
            // with the whole width.
            const int needed = w->sizeHint().width();
            if (!static_cast<QAbstractButton*>(w)->text().isEmpty() && w->width() < needed)
                fault(w, static_cast<QAbstractButton*>(w)->text(), needed, w->width());
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            // initFrom copies the general widget state such as rectangle and font metrics. The
            // text belongs to buttons alone and is set by hand.
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            const int room =
                w->style()->subElementRect(QStyle::SE_PushButtonContents, &option, w).width();
            // A button handles mnemonics by itself, without a buddy, so the "&" is removed here in
            // any case.
            const QString shown = shownText(button->text(), true);
            const int needed = metrics.horizontalAdvance(shown);
            // The margin test hangs on the else, so a button gives at most one fault.
            if (!shown.isEmpty() && needed > room)
                fault(w, shown, needed, room);
            // The style's margin on each side of the text, as well.
            else if (const int margin =
                         w->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, w);
                     !shown.isEmpty() && needed + 2 * margin > button->width())
                fault(w, shown, needed + 2 * margin, button->width());
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            // The inner margin of 2 px each side and the cursor's pixel.
            const QString shown = edit->displayText();
            // The displayed text is what gets painted: a password field is measured by its mask
            // characters, not by its content.
            const int needed = metrics.horizontalAdvance(shown) + 1;
            const QMargins margins = edit->textMargins();
            // With a width of 100, a frame of 2 and no text margins, 100 - 4 - 4 leaves 92 px,
            // enough for 91 px of text and the cursor.
            const int room = edit->width() - 2 * frame - 4 - margins.left() - margins.right();
            if (!shown.isEmpty() && needed > room)
                fault(w, shown, needed, room);
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            // The style lays out the edit field differently for editable and framed boxes, so both
            // are set before it is asked for the rectangle. That rectangle leaves out the arrow.
            option.editable = combo->isEditable();
            option.frame = combo->hasFrame();
            const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                               QStyle::SC_ComboBoxEditField, combo);
            const QString shown = combo->currentText();
            // Measures the current entry; longer entries further down the list are not looked at.
            const int needed = metrics.horizontalAdvance(shown);
            if (!shown.isEmpty() && needed > field.width())
                fault(w, shown, needed, field.width());
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            const QString shown = shownText(group->title(), true);
            const int needed = metrics.horizontalAdvance(shown) + 2 * frame;
            if (!shown.isEmpty() && needed > group->width())
                fault(w, shown, needed, group->width());
        } else if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
            // The bar's hint is every tab side by side.
            const int needed = tabs->tabBar()->sizeHint().width();
            if (needed > tabs->width())
                fault(w, QString::number(tabs->count()) + " tabs", needed, tabs->width());
        }
    }
    return found;
}

TEST(GalleryChecks, EveryTextFitsAndNoDialogWarns) {
    helmtest::useOffscreen();
    // Declared before the plug-in folder and so destroyed after it.
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins({"Cofferplug0", "Cofferplug1", "Cofferplug1ui", "Cofferplug2",
                                  "Cofferplug2ui", "Cofferplug3", "Cofferplug3ui", "Rosterplug1",
                                  "Rosterplug1ui", "Rosterplug2", "Rosterplug2ui", "Rosterplug4",
                                  "Rosterplug4ui"});
    mvtest::seedServer({"Outbearer\\Parameters", "Intakegate\\Parameters", "Fetchgate\\Parameters"},
                       "main.test");
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr);
    // Values as long as real ones, in the fields the administrator reads.
    const char longDir[] = "/var/lib/mervane/MAILBOXES/long-domain-name.example.org";
    ASSERT_TRUE(
        SetMailServerProperty(server, nullptr, REG_SZ, "MailLogDir", longDir, sizeof longDir));

    // Keyed by picture name. A second picture of the same name would replace the faults of the
    // first.
    std::map<std::string, std::vector<std::string>> seen;
    gallery::Outcome outcome =
        gallery::RenderAll(QString::fromStdString(root.path() + "/pictures"), server,
                           [&](QDialog* dialog, const QString& picture) {
                               // Measured inside the callback, while the dialog is shown. What is
                               // kept are strings, so nothing in the map refers to a dialog
                               // afterwards.
                               seen[picture.toStdString()] = faults(dialog);
                           });
    CloseMailServer(server);

    // Compared with an empty list rather than by size, so that a failure prints the warnings
    // themselves.
    EXPECT_EQ(outcome.warnings, std::vector<std::string>{});
    EXPECT_EQ(outcome.missing, std::vector<std::string>{});
    for (const auto& [picture, found] : seen)
        EXPECT_EQ(found, std::vector<std::string>{}) << picture;
    // Every page of the sheets, the mailbox sheet, the four permission sets.
    for (const char* picture :
         {"CMailboxSheet", "CDomainSheet-CDomainSecurityPage", "CRosterSheet-CRosterMembersPage",
          "CRosterSheet.digest-CRosterDigestPage", "CSecuritySheet-CSecurityDomainPage",
          "CAllowedPluginTypesDialog", "CAllowedDomainOperationsDialog",
          "CAllowedDomainPropertiesDialog", "CAllowedMailboxPropertiesDialog",
          "CDbLogAdvancedDialog", "CTimeScheduleDialog", "CMaskListDialog"})
        EXPECT_EQ(seen.count(picture), 1u) << picture;
}

} // namespace
