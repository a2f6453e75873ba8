# The helper program of the crash handler and debug logger tests. Its symbols
# are exported so that crash reports can name its functions; it also carries
# the check that the public crash header compiles as plain C.
if(MERVANE_TESTS AND TARGET Postkit)
    add_executable(postkit_crashchild ${CMAKE_CURRENT_SOURCE_DIR}/tests/crash_child.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/tests/crash_header_check.c)
    target_include_directories(postkit_crashchild PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(postkit_crashchild PRIVATE Postkit)
    set_target_properties(postkit_crashchild PROPERTIES ENABLE_EXPORTS ON)
    # The report follows the frame chain, and names functions by their exported
    # symbols: keep every frame the source shows, with its frame pointer, in
    # any build type (no inlining, no cold parts split off).
    target_compile_options(postkit_crashchild PRIVATE -O0 -fno-omit-frame-pointer)
    mervane_warnings(postkit_crashchild)
    if(TARGET postkit_tests)
        add_dependencies(postkit_tests postkit_crashchild)
    endif()
endif()
