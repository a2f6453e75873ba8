/* The spool header compiles as plain C, beside the headers whose types it names. */
#include "helmhub.h"
#include "postkit_spool.h"
#include "rosterhub.h"

int spool_header_check(void);
int spool_header_check(void) {
    NewMailMessageInfo info = {0};
    MailingListHandle* list = 0;
    BOOL (*normalise)(ServerHandle*, const char*, const char*, char*, DWORD) = NormaliseDomainName;
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    info.Flags = BodyTextStuffed | StuffedOutput;
    info.MailingList = list;
    info.DateHeaderName = NEW_MAIL_OMIT_HEADER;
    return normalise != 0 && info.Size == 96u;
}
