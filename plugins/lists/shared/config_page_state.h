/*
 * config_page_state.h - what the membership plug-ins' companion modules
 * share about their pages (header-only, Qt): the plug-in's object kept on
 * the page and found again by the page's later messages, and the change
 * told to the sheet through the page's slots.
 *
 * Who includes it: Rosterplug<n>ui only. Threads: the application's.
 */
#ifndef MERVANE_PLUGINS_LISTS_SHARED_CONFIG_PAGE_STATE_H
#define MERVANE_PLUGINS_LISTS_SHARED_CONFIG_PAGE_STATE_H

#include <QMetaObject>
#include <QObject>
#include <QWidget>

#include "membership_plugin.h"
#include "plugins/lists/shared/config_page_edit.h"

namespace listplugin {

class ConfigPageState : public QObject {
  public:
    ConfigPageState(QObject* page, ConfigPageEdit* edit) : QObject(page), edit(edit) {
        setObjectName("ConfigPageState");
    }
    ConfigPageEdit* edit;
};

inline ConfigPageEdit* editOf(QWidget* page) {
    auto* state = dynamic_cast<ConfigPageState*>(page->findChild<QObject*>("ConfigPageState"));
    return state != nullptr ? state->edit : nullptr;
}

// PSM_CHANGED / PSM_UNCHANGED.
inline void tellChanged(QWidget* page, bool changed) {
    QMetaObject::invokeMethod(page, changed ? "setModified" : "setUnmodified");
}

// The page procedure's shape: build at WM_INITDIALOG, apply at PSN_APPLY,
// help answered as handled.
template <typename Build, typename Apply>
LRESULT pageProcedure(HWND window, UINT message, LPARAM lParam, Build build, Apply apply) {
    QWidget* page = static_cast<QWidget*>(window);
    switch (message) {
    case WM_INITDIALOG: {
        auto* edit = reinterpret_cast<ConfigPageEdit*>(lParam);
        new ConfigPageState(page, edit);
        build(page, edit);
        return 0;
    }
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header != nullptr && header->code == PSN_APPLY) {
            if (ConfigPageEdit* edit = editOf(page))
                apply(page, edit);
            return PSNRET_NOERROR;
        }
        return header != nullptr && header->code == PSN_HELP ? 1 : 0;
    }
    case WM_HELP:
        return 1;
    default:
        return 0;
    }
}

} // namespace listplugin

#endif
