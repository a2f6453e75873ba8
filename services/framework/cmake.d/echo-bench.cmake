# Echo throughput of the completion-port engine against a plain epoll loop.
mervane_benchmark(framework_echo_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/echo_bench.cpp
                  LINKS mvframework)
