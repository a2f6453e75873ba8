# The reference echo service under load against raw epoll echo loops; it runs
# the service program, so it is built with the tests.
if(MERVANE_TESTS)
    mervane_benchmark(framework_echo_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/echo_bench.cpp
                      LINKS mvframework mervane_testkit)
    if(TARGET framework_echo_bench)
        add_dependencies(framework_echo_bench echo_service)
    endif()
endif()
