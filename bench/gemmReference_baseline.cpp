// The matrix product yardstick for the baseline instruction set (flags: cmake/SimdVariants.cmake).
#include "gemmReference.inl"
