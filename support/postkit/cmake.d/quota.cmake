# Quotas: a helper program that accounts messages and holds the quota mutex
# from its own process, for the Postkit tests; it also carries the checks that
# the quota and requests headers compile as plain C.
if(MERVANE_TESTS AND TARGET postkit_tests)
    add_executable(postkit_quota_peer ${CMAKE_CURRENT_LIST_DIR}/../tests/quota_peer.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/../tests/quota_header_check.c
                                      ${CMAKE_CURRENT_LIST_DIR}/../tests/requests_header_check.c)
    target_include_directories(postkit_quota_peer PRIVATE ${CMAKE_SOURCE_DIR}/include
                               ${CMAKE_SOURCE_DIR})
    target_link_libraries(postkit_quota_peer PRIVATE Postkit Cofferhub)
    mervane_warnings(postkit_quota_peer)
    set_target_properties(postkit_quota_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(postkit_tests postkit_quota_peer Cofferplug0)
endif()
