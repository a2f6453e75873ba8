/*
 * config_page_state.h - what the membership plug-ins' companion modules
 * share about their pages (header-only, Qt): the page procedure, the
 * plug-in's object kept on the page and found again by the page's later
 * messages (a ConfigPageEdit, or a plug-in's own edit object), and the
 * change told to the sheet through the page's slots.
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

template <typename Edit> class ConfigPageState : public QObject {
  public:
    ConfigPageState(QObject* page, Edit* edit) : QObject(page), edit(edit) {
        setObjectName("ConfigPageState");
    }
    Edit* edit;
};

template <typename Edit = ConfigPageEdit> Edit* editOf(QWidget* page) {
    auto* state =
        dynamic_cast<ConfigPageState<Edit>*>(page->findChild<QObject*>("ConfigPageState"));
    return state != nullptr ? state->edit : nullptr;
}

// PSM_CHANGED / PSM_UNCHANGED.
inline void tellChanged(QWidget* page, bool changed) {
    QMetaObject::invokeMethod(page, changed ? "setModified" : "setUnmodified");
}

// The page procedure's shape: build at WM_INITDIALOG, apply at PSN_APPLY,
// help answered as handled. Edit is what WM_INITDIALOG's lParam points to.
template <typename Edit = ConfigPageEdit, typename Build, typename Apply>
LRESULT pageProcedure(HWND window, UINT message, LPARAM lParam, Build build, Apply apply) {
    QWidget* page = static_cast<QWidget*>(window);
    switch (message) {
    case WM_INITDIALOG: {
        auto* edit = reinterpret_cast<Edit*>(lParam);
        new ConfigPageState<Edit>(page, edit);
        build(page, edit);
        return 0;
    }
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header != nullptr && header->code == PSN_APPLY) {
            if (Edit* edit = editOf<Edit>(page))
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
