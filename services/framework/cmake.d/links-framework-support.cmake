# The libraries the framework links are written alongside it; one that has no
# target yet is left out so that the framework still builds.
foreach(lib Postkit Helmhub Basekit)
    if(NOT TARGET ${lib})
        list(REMOVE_ITEM FRAMEWORK_LINKS ${lib})
    endif()
endforeach()
