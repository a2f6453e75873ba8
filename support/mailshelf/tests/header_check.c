/* The mailbox store's header compiles as plain C. */
#include "mailshelf.h"

int mailshelfHeaderIsPlainC(void) {
    return MAILSHELF_MAX_COPIES + (int)ShelfPendingFile;
}
