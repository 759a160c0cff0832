// The matrix product yardstick for the avx2 instruction set (flags: cmake/SimdVariants.cmake).
#include "gemmReference.inl"
