/*
 * secret_edit.h - what a secret field asks at OK: untouched keeps, emptied
 * deletes, typed replaces.
 *
 * Who includes it: the dialogs' models with a secret and the one secret
 * field (secret_field.h). Threads: any.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_SECRET_EDIT_H
#define MERVANE_ADMIN_HELMPANES_MODEL_SECRET_EDIT_H

namespace helmpanes {

enum class SecretEdit { Keep, Delete, Replace };

} // namespace helmpanes

#endif
