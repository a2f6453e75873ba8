# The server runtime starts the domain and mailbox managers.
list(APPEND FRAMEWORK_LINKS Cofferhub Realmhub)
