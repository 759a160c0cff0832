# Compiler launcher and sanitizers, applied to every target of the tree.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

if(GRAVELUME_SANITIZE)
    set(_sanitize_flags "-fsanitize=${GRAVELUME_SANITIZE} -fno-omit-frame-pointer")
    if(GRAVELUME_SANITIZE MATCHES "undefined")
        string(APPEND _sanitize_flags " -fno-sanitize-recover=undefined")
    endif()
    string(APPEND CMAKE_C_FLAGS " ${_sanitize_flags}")
    string(APPEND CMAKE_CXX_FLAGS " ${_sanitize_flags}")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=${GRAVELUME_SANITIZE}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS " -fsanitize=${GRAVELUME_SANITIZE}")
endif()
