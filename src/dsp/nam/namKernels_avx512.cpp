// The NAM kernels for the avx512 instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/nam/namKernels.inl"
