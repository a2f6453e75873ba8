# Spool: logins are mapped onto the server's domains (Realmhub); a new message
# may go to every member of a mailing list (Rosterhub).
list(APPEND POSTKIT_LINKS Realmhub Rosterhub)
