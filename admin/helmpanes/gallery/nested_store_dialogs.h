/*
 * nested_store_dialogs.h - the gallery's pictures of the dialogs the stores
 * open from their first one: the database store's schema dialogs (130, 132)
 * and its account choice (131), the RADIUS store's log levels (130) and
 * Worldgroup settings (131), the account store's group choice (160).
 *
 * Who includes it: helmpanes_gallery only. Threads: the GUI thread.
 * Each dialog is cancelled once pictured, so nothing is stored.
 */
#ifndef MERVANE_ADMIN_HELMPANES_GALLERY_NESTED_STORE_DIALOGS_H
#define MERVANE_ADMIN_HELMPANES_GALLERY_NESTED_STORE_DIALOGS_H

#include <string>
#include <vector>

#include <QString>

#include "helmhub.h"

// Writes <class>.png into folder for each nested dialog of the stores whose
// ui modules are installed; adds the classes it must picture to wanted and
// those pictured to written.
void RenderNestedStoreDialogs(const QString& folder, ServerHandle* server,
                              std::vector<std::string>& wanted, std::vector<std::string>& written);

#endif
