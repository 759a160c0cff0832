# gravelume_simd_variants(<target>)
#
# Kernel variants, compiled once per instruction set (see
# src/dsp/simd/kernelVariants.h): every source of the target whose name ends in
# _baseline.cpp, _avx2.cpp or _avx512.cpp gets that instruction set's flags,
# GRAVELUME_ISA_NS / GRAVELUME_ISA_LEVEL, and Eigen's namespace renamed to
# Eigen_<namespace>, so that no inline template is shared between variants.
# Kernels are optimised in Debug builds too: the tests run them on long signals.
# gravelume_add_engine_library calls this for every engine library.
function(gravelume_simd_variants target)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
        if(source MATCHES "_baseline\\.cpp$")
            set(level 0)
            set(ns isa_baseline)
            set(flags "")
        elseif(source MATCHES "_avx2\\.cpp$")
            set(level 1)
            set(ns isa_avx2)
            set(flags -mavx2 -mfma)
        elseif(source MATCHES "_avx512\\.cpp$")
            set(level 2)
            set(ns isa_avx512)
            set(flags -mavx2 -mfma -mavx512f -mavx512dq -mavx512bw -mavx512vl -mavx512cd
                -mprefer-vector-width=512)
        else()
            continue()
        endif()
        set_source_files_properties(${source} PROPERTIES
            COMPILE_OPTIONS "${flags};-ffp-contract=fast;$<$<CONFIG:Debug>:-O2>"
            COMPILE_DEFINITIONS "GRAVELUME_ISA_NS=${ns};GRAVELUME_ISA_LEVEL=${level};Eigen=Eigen_${ns}")
    endforeach()
endfunction()
