// CAPABILITY: what the server offers, SASL mechanisms included.
#include "services/foldergate/imap_session.h"

namespace foldergate {

BOOL HandleCapability(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD CAPABILITY too many arguments\r\n", tag);
        return SendResponse(session);
    }
    // IDLE is served but not announced; a capability is announced once its
    // commands are served.
    AppendResponseText(session->Response, "* CAPABILITY IMAP4rev1 NAMESPACE ACL");
    if (session->QuotasEnabled)
        AppendResponseText(session->Response, " QUOTA");
    AuthPluginEntry* cursor = nullptr;
    char mechanism[33];
    DWORD size = sizeof mechanism;
    while (EnumAuthMechanisms(&cursor, mechanism, &size)) {
        AppendResponseText(session->Response, " AUTH=");
        AppendResponseText(session->Response, mechanism);
        size = sizeof mechanism;
    }
    AppendResponseText(session->Response, "\r\n");
    AppendTaggedLine(session->Response, session->Request.Tag, "OK CAPABILITY completed\r\n");
    return SendResponse(session);
}

} // namespace foldergate
