# gravelume_add_engine_library(<name> <folder> [RECURSE] [EXCLUDE <folder>...] [DEPENDS <libs>...])
#
# One static library per subsystem folder of src/, made of every .cpp in it
# (less those under an EXCLUDE folder, relative to src/).
# Engine code may include JUCE's module headers; JUCE's compiled code comes from
# the plug-in target, so nothing here compiles JUCE again. The plug-in target
# and the engine libraries depend on each other; CMake repeats static libraries
# on the link line for that.
include(SimdVariants)

function(gravelume_add_engine_library name folder)
    cmake_parse_arguments(ARG "RECURSE" "" "DEPENDS;EXCLUDE" ${ARGN})
    if(ARG_RECURSE)
        file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    else()
        file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    endif()
    foreach(excluded IN LISTS ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${excluded}/")
    endforeach()
    if(NOT sources)
        # A subsystem whose code is still to come: keep the target so others can link it.
        set(sources "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
        file(WRITE "${sources}" "")
    endif()
    add_library(${name} STATIC ${sources})
    gravelume_simd_variants(${name})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_include_directories(${name} SYSTEM PRIVATE "$<TARGET_PROPERTY:Gravelume,INCLUDE_DIRECTORIES>")
    target_compile_definitions(${name} PRIVATE "$<TARGET_PROPERTY:Gravelume,COMPILE_DEFINITIONS>")
    target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    target_link_libraries(${name}
        PUBLIC ${ARG_DEPENDS} nlohmann_json::nlohmann_json Threads::Threads
        INTERFACE $<LINK_ONLY:Gravelume>)
    # The cycle plug-in -> services -> dsp -> JUCE (in the plug-in) needs more
    # than CMake's default two repetitions on the link line.
    set_property(TARGET ${name} PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
    target_link_libraries(Gravelume PRIVATE ${name})
endfunction()
