// Postkit's own debug-logger instance and the logger's trace markers.
#include "postkit_crash.h"
#include "support/postkit/clogger.h"

namespace {
// Made when the library is loaded and gone when it is unloaded; nothing in
// Postkit writes through it.
CLogger g_postkitLogger;
} // namespace

extern "C" void Logger_Start(void) {}
extern "C" void Logger_End(void) {}
