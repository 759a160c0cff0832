# gravelume_add_gtest_suites(<target> [FILTER <gtest filter>] [ENVIRONMENT <var=value>]
#                            [RESOURCE_LOCK <name>] [LONG_TESTS <file>])
#
# Registers the GoogleTest cases of <target> with CTest one suite to a test
# ("Suite.*"), not one case to a test: every test is a process, and a
# sanitized test program takes most of a second of processor time to start and
# end (its globals registered, its memory scanned for leaks), more than most
# cases take to run. Cases named in the LONG_TESTS file ("Suite.Case cost"
# lines) run alone, with that COST, so that a long case neither holds up its
# suite nor starts last; a suite named there ("Suite.*") gets its cost too.
# The cases are listed after each link, as gtest_discover_tests does, so a new
# case needs no configure step. Disabled cases (helpers that other tests start
# in a process of their own) are not registered.
set(GRAVELUME_DISCOVER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/discoverTestSuites.cmake")

function(gravelume_add_gtest_suites target)
    cmake_parse_arguments(ARG "" "FILTER;ENVIRONMENT;RESOURCE_LOCK;LONG_TESTS" "" ${ARGN})
    if(NOT ARG_FILTER)
        set(ARG_FILTER "*")
    endif()
    get_property(count TARGET ${target} PROPERTY gravelume_suite_files)
    list(LENGTH count index)
    set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites${index}.cmake")
    set_property(TARGET ${target} APPEND PROPERTY gravelume_suite_files "${ctest_file}")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}"
            "-DEXECUTABLE=$<TARGET_FILE:${target}>"
            "-DFILTER=${ARG_FILTER}"
            "-DENVIRONMENT=${ARG_ENVIRONMENT}"
            "-DRESOURCE_LOCK=${ARG_RESOURCE_LOCK}"
            "-DLONG_TESTS=${ARG_LONG_TESTS}"
            "-DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
            "-DOUTPUT=${ctest_file}"
            -P "${GRAVELUME_DISCOVER_SCRIPT}"
        BYPRODUCTS "${ctest_file}"
        VERBATIM)
    # A missing file (the program not yet built) registers nothing.
    file(WRITE "${ctest_file}.include" "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${ctest_file}.include")
endfunction()
