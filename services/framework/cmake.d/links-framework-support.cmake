# Temporary: the libraries the framework links are being written alongside it,
# and nothing built here calls them yet, so the framework builds without them.
list(REMOVE_ITEM FRAMEWORK_LINKS Postkit Helmhub Basekit)
