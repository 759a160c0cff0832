#!/usr/bin/env bash
# Checks that the kernels compiled once per instruction set (see
# src/dsp/simd/kernelVariants.h) cannot leak into each other in a build:
#  (a) in the linked plug-in and benchmark program, no baseline kernel
#      function uses an AVX register (ymm/zmm), no avx2 kernel function a zmm
#      register, and no function outside the avx2/avx512 variant namespaces
#      uses either (the kernels must be found in one of them: the plug-in
#      holds only the kernels that its blocks already use);
#  (b) every weak (COMDAT) symbol that a variant object file defines lies in
#      that variant's namespace, so the linker cannot merge an inline
#      function or template of one variant with another's.
# Usage: checkKernelVariants.sh [release build folder] (default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
plugin="$build/Gravelume_artefacts/Release/VST3/Gravelume.vst3/Contents/x86_64-linux/Gravelume.so"
bench="$build/bench/gravelume_bench"
failed=0

for binary in "$plugin" "$bench"; do
    [ -f "$binary" ] || { echo "checkKernelVariants: missing $binary" >&2; exit 1; }
done

# (a) Instructions by function: a function line is "<address> <name>:".
if ! objdump -d -C --no-show-raw-insn "$plugin" "$bench" | awk '
    /^[0-9a-f]+ <.*>:$/ { name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name)
                          baseline = index(name, "::isa_baseline::") > 0
                          if (baseline) baselineFunctions++
                          avx2 = index(name, "::isa_avx2::") > 0
                          avx512 = index(name, "::isa_avx512::") > 0; next }
    /%zmm/ && !avx512 { bad[name] = "zmm"; next }
    /%ymm/ && !avx2 && !avx512 { bad[name] = "ymm" }
    END {
        for (f in bad) { print "checkKernelVariants: " bad[f] " register in " f; n++ }
        if (baselineFunctions == 0) { print "checkKernelVariants: no baseline kernel function found"; n++ }
        else print "checkKernelVariants: " baselineFunctions " baseline kernel functions checked"
        exit n > 0
    }'; then
    failed=1
fi

# (b) Weak symbols (nm types W, w, V, v, u) of each variant object file.
for variant in baseline avx2 avx512; do
    objects=$(find "$build" -name "*_${variant}.cpp.o")
    [ -n "$objects" ] || { echo "checkKernelVariants: no ${variant} object files in $build"; failed=1; continue; }
    for object in $objects; do
        if foreign=$(nm -C --defined-only "$object" | awk -v ns="isa_${variant}" '
                $2 ~ /^[WwVvu]$/ { line = $0; sub(/^[0-9a-f]* *[WwVvu] /, "", line)
                                   if (index(line, ns) == 0) print line }') && [ -n "$foreign" ]; then
            echo "checkKernelVariants: $(basename "$object") defines weak symbols outside isa_${variant}:"
            echo "$foreign" | sed 's/^/    /'
            failed=1
        fi
    done
done

[ $failed -eq 0 ] && echo "checkKernelVariants: passed"
exit $failed
