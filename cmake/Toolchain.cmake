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
    if(GRAVELUME_SANITIZE MATCHES "undefined")
        # Programs at a fixed address: with UndefinedBehaviorSanitizer a test
        # program carries a few hundred MB of check data full of pointers,
        # which a position-independent program relocates at every start (the
        # services tests: 2.7 s against 1.0 s), and every test is a process.
        string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
    endif()
    string(APPEND CMAKE_SHARED_LINKER_FLAGS " -fsanitize=${GRAVELUME_SANITIZE}")
    # The sanitized test programs are large (hundreds of MB): gold links them
    # in half the time of the default linker.
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=gold GRAVELUME_LINKER_GOLD)
    if(GRAVELUME_LINKER_GOLD)
        string(APPEND CMAKE_EXE_LINKER_FLAGS " -fuse-ld=gold")
        string(APPEND CMAKE_SHARED_LINKER_FLAGS " -fuse-ld=gold")
    endif()
endif()

# The sanitizer trees need readable stack traces (functions, files, lines),
# not a debugger's view of every variable: line tables only keep their compile
# and link steps, and their objects, much smaller.
if(GRAVELUME_SANITIZE)
    set(CMAKE_C_FLAGS_DEBUG "-g1")
    set(CMAKE_CXX_FLAGS_DEBUG "-g1")
endif()
