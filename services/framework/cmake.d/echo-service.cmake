# The reference echo service: a service program built only for the tests, which
# runs through the whole shell and server runtime.
if(MERVANE_TESTS)
    add_executable(echo_service ${CMAKE_CURRENT_SOURCE_DIR}/testservice/echo_service.cpp)
    target_link_libraries(echo_service PRIVATE mvframework)
    target_include_directories(echo_service PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_options(echo_service PRIVATE -rdynamic)
    mervane_warnings(echo_service)
    if(TARGET framework_tests)
        add_dependencies(framework_tests echo_service)
    endif()
endif()
