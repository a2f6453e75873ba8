/*
 * nested_store_dialogs.h - the gallery's walk over the dialogs the stores
 * open from their first one: the database store's schema dialogs (130, 132)
 * and its account choice (131), the RADIUS store's log levels (130) and
 * Worldgroup settings (131), the account store's user and group choices
 * (158, 160).
 *
 * Who includes it: the gallery's walk only. Threads: the GUI thread.
 * Each dialog is cancelled once pictured, so nothing is stored.
 */
#ifndef MERVANE_ADMIN_HELMPANES_GALLERY_NESTED_STORE_DIALOGS_H
#define MERVANE_ADMIN_HELMPANES_GALLERY_NESTED_STORE_DIALOGS_H

#include "admin/helmpanes/gallery/gallery_run.h"
#include "helmhub.h"

namespace gallery {

// Tells r which buttons of the stores' first dialogs open the others (so
// their pictures follow those of the first ones), and pictures the dialogs
// the stores open otherwise, for the stores whose ui modules are installed.
void AddStoreOpeners(Renderer& r);
void RenderStoreDialogs(Renderer& r, ServerHandle* server);

} // namespace gallery

#endif
