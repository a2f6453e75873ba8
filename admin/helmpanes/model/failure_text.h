/*
 * failure_text.h - the words of the dialogs' error boxes and captions,
 * without Qt: what a failure code says (the managers' own codes with their
 * texts, the limit codes, the platform's sentence for a Win32 code), the
 * whole box text, a server string read with one retry, and a caption with
 * "%1" replaced by the server's machine name.
 *
 * Who includes it: Helmpanes' views, models and tests. Threads: the caller's
 * (the managers' error texts are per thread). No boxes are shown here.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_FAILURE_TEXT_H
#define MERVANE_ADMIN_HELMPANES_MODEL_FAILURE_TEXT_H

#include <optional>
#include <string>

#include "helmhub.h"

namespace helmpanes {

// The description of code: "" for 0 and for the system's codes without a text.
std::string FailureDescription(DWORD code);
// prefix + "\nError: %1\n%2\n".
std::string FailureText(DWORD code, const std::string& prefix);

// A string property of the server (section NULL: the server itself);
// nullopt on failure with the last error set.
std::optional<std::string> ReadServerString(ServerHandle* server, const char* section,
                                            const char* name, DWORD initialSize = 257);

// The caption with "%1" replaced by the machine name (this machine's short
// name for the local server); nullopt leaves the caption as it is.
std::optional<std::string> CaptionWithMachineName(const std::string& caption, ServerHandle* server);

} // namespace helmpanes

#endif
