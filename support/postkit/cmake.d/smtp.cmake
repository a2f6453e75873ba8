# DSN and SMTP client: the tests find their python3 helpers (notice reader,
# scripted SMTP peers) beside their sources; the header compiles as plain C.
if(MERVANE_TESTS AND TARGET postkit_tests)
    target_compile_definitions(postkit_tests PRIVATE
                               POSTKIT_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/../tests")
    target_sources(postkit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/smtp_header_check.c)
endif()
if(TARGET Postkit)
    mervane_benchmark(postkit_smtp_bench
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/../bench/smtp_client_bench.cpp
                      LINKS Postkit)
endif()
