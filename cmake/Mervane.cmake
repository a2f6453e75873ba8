# Helpers shared by every module's CMakeLists.txt.

# Warnings are errors in the project's own code.
function(mervane_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
                           $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>
                           # GCC 12 at -O3 warns wrongly inside libstdc++'s std::string
                           # (GCC bug 105651), so that warning is off.
                           $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()

# mervane_library(NAME SOURCES... [LINKS...]) builds a shared library of the suite.
function(mervane_library name)
    cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
    add_library(${name} SHARED ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_LINKS})
    mervane_warnings(${name})
    install(TARGETS ${name} LIBRARY DESTINATION ${MERVANE_LIBDIR})
endfunction()

# mervane_plugin(NAME SOURCES... [LINKS...] [TESTONLY]) builds a dlopen plug-in
# without the lib prefix; test-only plug-ins go to their own folder.
function(mervane_plugin name)
    cmake_parse_arguments(A "TESTONLY" "" "SOURCES;LINKS" ${ARGN})
    add_library(${name} MODULE ${A_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${A_LINKS})
    mervane_warnings(${name})
    if(A_TESTONLY)
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${MERVANE_TEST_PLUGIN_DIR})
    else()
        install(TARGETS ${name} LIBRARY DESTINATION ${MERVANE_LIBDIR})
    endif()
endfunction()

# mervane_program(NAME SOURCES... [LINKS...]) builds an installed program.
function(mervane_program name)
    cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${A_LINKS})
    mervane_warnings(${name})
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set_property(GLOBAL APPEND PROPERTY MERVANE_PROGRAMS ${name})
endfunction()

# mervane_check_manuals() fails the configuration when an installed program
# has no manual page (mervane_manual).
function(mervane_check_manuals)
    get_property(_programs GLOBAL PROPERTY MERVANE_PROGRAMS)
    get_property(_manuals GLOBAL PROPERTY MERVANE_MANUALS)
    set(_missing "")
    foreach(_program IN LISTS _programs)
        if(NOT _program IN_LIST _manuals)
            list(APPEND _missing ${_program})
        endif()
    endforeach()
    if(_missing)
        list(JOIN _missing " " _text)
        message(FATAL_ERROR "Installed programs without a manual page (mervane_manual): ${_text}")
    endif()
endfunction()

# mervane_manual(PROGRAM SECTION n SOURCE file) turns the program's manual
# source into its manual page (share/man/man<n>/PROGRAM.<n> in the build tree,
# installed) and the header "program_help.h" whose mvhelp::kText the program
# prints for --help: one source for both.
function(mervane_manual name)
    cmake_parse_arguments(A "" "SECTION;SOURCE" "" ${ARGN})
    set(_source ${CMAKE_CURRENT_SOURCE_DIR}/${A_SOURCE})
    set(_page ${CMAKE_BINARY_DIR}/share/man/man${A_SECTION}/${name}.${A_SECTION})
    set(_dir ${CMAKE_BINARY_DIR}/gen/help/${name})
    add_custom_command(OUTPUT ${_page} ${_dir}/program_help.h
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/man/man${A_SECTION}
                ${_dir}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/manual.py ${_source} ${_page}
                ${_dir}/program_help.h
        DEPENDS ${_source} ${CMAKE_SOURCE_DIR}/cmake/manual.py
        COMMENT "Manual page and help text of ${name}")
    target_sources(${name} PRIVATE ${_dir}/program_help.h ${_page})
    target_include_directories(${name} PRIVATE ${_dir})
    install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${A_SECTION})
    set_property(GLOBAL APPEND PROPERTY MERVANE_MANUALS ${name})
endfunction()

# mervane_test(NAME LABEL label SOURCES... [LINKS...] [DEPENDS...]) builds a GoogleTest
# program and registers its cases with CTest under the deliverable's label; DEPENDS
# names the plug-ins and programs its cases load or run. Each test process
# gets the build's plug-in folder and its own root through the test fixture;
# the services it starts listen on loopback only.
function(mervane_test name)
    if(NOT MERVANE_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "NOMAIN" "LABEL;TIMEOUT" "SOURCES;LINKS;DEPENDS" ${ARGN})
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${A_LINKS} mervane_testkit GTest::gtest GTest::gmock)
    if(NOT A_NOMAIN)
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    mervane_warnings(${name})
    if(A_DEPENDS)
        add_dependencies(${name} ${A_DEPENDS})
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # The programs behind a label, so that one module's tests build only them.
    set_property(GLOBAL APPEND PROPERTY MERVANE_TEST_LABELS ${A_LABEL})
    set_property(GLOBAL APPEND PROPERTY MERVANE_TEST_PROGRAMS_${A_LABEL} ${name})
    gtest_discover_tests(${name}
        PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
        ENVIRONMENT "MERVANE_TEST_PLUGIN_DIR=${MERVANE_TEST_PLUGIN_DIR};MERVANE_BUILD_DIR=${CMAKE_BINARY_DIR};MERVANE_LISTEN_ADDRESS=127.0.0.1"
        DISCOVERY_TIMEOUT 60)
endfunction()

# mervane_write_test_programs() writes test-programs.txt in the build folder:
# one line per label, the label then the programs its tests run (their
# DEPENDS come with them), for scripts/test -L, which builds only those.
function(mervane_write_test_programs)
    get_property(_labels GLOBAL PROPERTY MERVANE_TEST_LABELS)
    if(_labels)
        list(REMOVE_DUPLICATES _labels)
        list(SORT _labels)
    endif()
    set(_text "")
    foreach(_label IN LISTS _labels)
        get_property(_programs GLOBAL PROPERTY MERVANE_TEST_PROGRAMS_${_label})
        list(JOIN _programs " " _names)
        string(APPEND _text "${_label} ${_names}\n")
    endforeach()
    file(WRITE ${CMAKE_BINARY_DIR}/test-programs.txt "${_text}")
endfunction()

# mervane_test_program(NAME FOR TEST SOURCES... [LINKS...]) builds a helper program
# that a test program runs (a second process, a crashing child), beside the tests.
function(mervane_test_program name)
    if(NOT MERVANE_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "" "FOR" "SOURCES;LINKS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${A_LINKS})
    mervane_warnings(${name})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(${A_FOR} ${name})
endfunction()

# mervane_benchmark(NAME SOURCES... [LINKS...]) builds a Google Benchmark program
# (run by hand or by scripts/bench, never by ctest).
function(mervane_benchmark name)
    if(NOT MERVANE_BENCHMARKS)
        return()
    endif()
    cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${A_LINKS} benchmark::benchmark)
    mervane_warnings(${name})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# mervane_check_sources(FOLDERS...) fails the configuration when a C or C++ file
# below the folders belongs to no target: sources are listed by name, and a file
# left out of its list would otherwise never be compiled or run.
function(mervane_check_sources)
    set(_listed "")
    set(_dirs ${CMAKE_SOURCE_DIR})
    while(_dirs)
        list(POP_FRONT _dirs _dir)
        get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
        list(APPEND _dirs ${_subdirs})
        get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(_target IN LISTS _targets)
            get_target_property(_sources ${_target} SOURCES)
            get_target_property(_base ${_target} SOURCE_DIR)
            foreach(_source IN LISTS _sources)
                cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_base} NORMALIZE)
                list(APPEND _listed ${_source})
            endforeach()
        endforeach()
    endwhile()
    set(_missing "")
    foreach(_folder IN LISTS ARGN)
        file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${_folder}/*.cpp
             ${CMAKE_SOURCE_DIR}/${_folder}/*.c)
        foreach(_file IN LISTS _files)
            if(NOT MERVANE_BENCHMARKS AND _file MATCHES "/bench/")
                continue()
            endif()
            if(NOT _file IN_LIST _listed)
                list(APPEND _missing ${_file})
            endif()
        endforeach()
    endforeach()
    if(_missing)
        list(JOIN _missing "\n  " _text)
        message(FATAL_ERROR "Sources in no target (add them to their folder's CMakeLists.txt):\n  ${_text}")
    endif()
endfunction()

include(GoogleTest)
