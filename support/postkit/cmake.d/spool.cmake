# Spool: list members as recipients once the mail-list manager is built; a
# helper program that takes message ids and holds directory locks from its
# own process for the Postkit tests; the new-message benchmark.
if(TARGET Postkit AND TARGET Rosterhub)
    target_compile_definitions(Postkit PRIVATE POSTKIT_HAS_ROSTERHUB)
endif()
if(MERVANE_TESTS AND TARGET postkit_tests)
    add_executable(postkit_spool_peer ${CMAKE_CURRENT_LIST_DIR}/../tests/spool_peer.cpp)
    target_include_directories(postkit_spool_peer PRIVATE ${CMAKE_SOURCE_DIR}/include
                               ${CMAKE_SOURCE_DIR})
    target_link_libraries(postkit_spool_peer PRIVATE Postkit)
    mervane_warnings(postkit_spool_peer)
    set_target_properties(postkit_spool_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(postkit_tests postkit_spool_peer)
endif()
if(TARGET Postkit)
    mervane_benchmark(postkit_spool_bench
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/../bench/new_message_bench.cpp
                      LINKS Postkit)
endif()
