# Logging: test-only helpers of the Postkit tests (a stand-in database log
# library, complete and incomplete, and a program that logs from its own process).
if(MERVANE_TESTS AND TARGET postkit_tests)
    set(_logtests ${CMAKE_CURRENT_LIST_DIR}/../tests)
    mervane_plugin(SqljournalFake TESTONLY SOURCES ${_logtests}/fake_sqljournal.cpp)
    mervane_plugin(SqljournalPartial TESTONLY SOURCES ${_logtests}/fake_sqljournal.cpp)
    target_compile_definitions(SqljournalPartial PRIVATE FAKE_SQLJOURNAL_PARTIAL)

    add_executable(postkit_log_writer ${_logtests}/log_writer.cpp)
    target_include_directories(postkit_log_writer PRIVATE ${CMAKE_SOURCE_DIR}/include
                               ${CMAKE_SOURCE_DIR})
    target_link_libraries(postkit_log_writer PRIVATE Postkit)
    mervane_warnings(postkit_log_writer)
    set_target_properties(postkit_log_writer PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(postkit_tests SqljournalFake SqljournalPartial postkit_log_writer)
endif()
