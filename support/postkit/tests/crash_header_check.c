/* The crash handler's public header compiles as plain C. */
#include "postkit_crash.h"

void postkitCrashHeaderCheck(void);

void postkitCrashHeaderCheck(void) {
    void (*calls[])(void) = {QorExpInit,  QorExpNoRestart, ExpFltr_start,
                             ExpFltr_end, Logger_Start,    Logger_End};
    void (*log)(LPCSTR) = QorLog;
    (void)calls;
    (void)log;
}
