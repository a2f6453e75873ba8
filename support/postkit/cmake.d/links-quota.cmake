# Quotas: the state lives in mailbox properties (Cofferhub).
list(APPEND POSTKIT_LINKS Cofferhub)
