/* The DSN and SMTP client header compiles as plain C, beside the headers whose types it names. */
#include "helmhub.h"
#include "postkit_log.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"

/* Each entry point is assigned to a pointer whose type is spelled out in full, so a changed
   signature draws a diagnostic when this is compiled as C. Filling the structs does the same for
   renamed fields and constants. */
int smtp_header_check(void);
int smtp_header_check(void) {
    DsnInfo dsn = {0};
    SmtpRecipientInfo rcpt = {0};
    SmtpMessageInfo message = {0};
    BOOL (*create)(const DsnInfo*) = CreateDsn;
    SmtpClientConnection* (*open)(ServerHandle*, LogRecord*, const char*, const DWORD*, DWORD,
                                  DWORD*, char*, DWORD) = OpenSmtpConnection;
    LONG (*send)(SmtpClientConnection*, SmtpMessageInfo*) = SendSmtpMessage;
    dsn.Size = DSN_INFO_SIZE;
    dsn.OriginalMessage = -1;
    rcpt.Notify = DSN_NOTIFY_SUCCESS | DSN_NOTIFY_FAILURE;
    rcpt.Outcome = PermanentFailure;
    message.Recipients = &rcpt;
    message.ReturnContent = SMTP_RET_HDRS;
    message.MessageFile = -1;
    /* Nonzero only if DSN_INFO_SIZE, stored in dsn.Size above, is 64. */
    return create != 0 && open != 0 && send != 0 && dsn.Size == 64u && message.Recipients == &rcpt;
}
