# gravelume_unity_build(<target>...)
#
# Compiles our own sources in batches: each batch is one translation unit that
# includes its files one after the other, so JUCE's, GoogleTest's and the
# sanitizers' heavy headers are parsed and instrumented once per batch rather
# than once per file. On a two-core CI machine with an empty compiler cache
# that is most of the time of a test run. Every source of these targets must
# therefore compile next to any other of the same target: file-local helpers
# have names of their own (a test or benchmark file keeps its code in a
# namespace named after the file), and a file #undefs its own macros at its end.
#
# A file with flags or definitions of its own is compiled alone, as CMake
# already does for files with source properties; this says so for the ones
# that must never share a unit: the kernel variants (their instruction set
# and their renamed Eigen, cmake/SimdVariants.cmake), the files that carry a
# build setting (backendOrigin.cpp, siteOrigin.cpp, services.cpp) and JUCE's
# modules, each of which is already one unit of its own.
#
# 16 files per batch: the sanitized services tests took a third of their
# compile time without batches, 8 kept half of that, and 32 saves little more
# but takes 4 GB of memory per compiler (2 on two cores), 16 about 3 GB.
set(GRAVELUME_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch of our targets (0: one per target)")
option(GRAVELUME_UNITY_BUILD "Compile our own sources in unity batches" ON)

function(gravelume_unity_build)
    if(NOT GRAVELUME_UNITY_BUILD)
        return()
    endif()
    # The plug-in target compiles JUCE's module sources, which come from JUCE's
    # interface targets and so are not among its own SOURCES.
    file(GLOB juce_sources "${JUCE_MODULES_DIR}/*/*.cpp")
    foreach(target IN LISTS ARGN)
        if(NOT TARGET ${target})
            continue()
        endif()
        if(target STREQUAL "Gravelume")
            set_source_files_properties(${juce_sources} TARGET_DIRECTORY ${target} PROPERTIES
                SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
        set_target_properties(${target} PROPERTIES
            UNITY_BUILD ON
            UNITY_BUILD_MODE BATCH
            UNITY_BUILD_BATCH_SIZE ${GRAVELUME_UNITY_BATCH_SIZE})
        get_target_property(sources ${target} SOURCES)
        foreach(source IN LISTS sources)
            if(NOT source MATCHES "\\.(cpp|c)$")
                continue()
            endif()
            get_source_file_property(options "${source}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
            get_source_file_property(definitions "${source}" TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
            if(options OR definitions)
                set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES
                    SKIP_UNITY_BUILD_INCLUSION ON)
            endif()
        endforeach()
    endforeach()
endfunction()
