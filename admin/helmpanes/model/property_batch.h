/*
 * property_batch.h - the server properties one OK writes, gathered first and
 * then written as one press (press.h): all of them land or none does.
 *
 * Who includes it: the models of the settings dialogs and the security
 * sheet. Threads: the caller's (the transaction is the thread's).
 * Errors: commit answers false with the last error set and nothing written.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_PROPERTY_BATCH_H
#define MERVANE_ADMIN_HELMPANES_MODEL_PROPERTY_BATCH_H

#include <string>

#include "admin/helmpanes/model/press.h"
#include "helmhub.h"

namespace helmpanes {

class PropertyBatch {
  public:
    explicit PropertyBatch(ServerHandle* server) : server_(server) {}
    // section NULL: the server's own properties.
    void dword(const char* section, const char* name, DWORD value);
    // An empty text deletes the value (the table's default applies again).
    void text(const char* section, const char* name, const std::string& value);
    bool empty() const { return press_.empty(); }
    bool commit();

  private:
    ServerHandle* server_;
    Press press_;
};

// Server property readers: the fallback when the value cannot be read.
DWORD ReadServerDword(ServerHandle* server, const char* section, const char* name, DWORD fallback);
bool ReadServerFlag(ServerHandle* server, const char* section, const char* name);

} // namespace helmpanes

#endif
