# Spool: a helper program that takes message ids and holds directory locks
# from its own process, and the test membership plug-in, for the Postkit
# tests; the new-message benchmark.
if(MERVANE_TESTS AND TARGET postkit_tests)
    # The helper also carries the check that the spool header compiles as plain C.
    add_executable(postkit_spool_peer ${CMAKE_CURRENT_LIST_DIR}/../tests/spool_peer.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/../tests/spool_header_check.c)
    target_include_directories(postkit_spool_peer PRIVATE ${CMAKE_SOURCE_DIR}/include
                               ${CMAKE_SOURCE_DIR})
    target_link_libraries(postkit_spool_peer PRIVATE Postkit)
    mervane_warnings(postkit_spool_peer)
    set_target_properties(postkit_spool_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(postkit_tests postkit_spool_peer)
    if(TARGET Rostertest)
        add_dependencies(postkit_tests Rostertest)
    endif()
endif()
if(TARGET Postkit)
    mervane_benchmark(postkit_spool_bench
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/../bench/new_message_bench.cpp
                      LINKS Postkit)
endif()
