// The matrix product yardstick for the avx512 instruction set (flags: cmake/SimdVariants.cmake).
#include "gemmReference.inl"
