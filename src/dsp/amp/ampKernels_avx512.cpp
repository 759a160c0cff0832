// The amp model kernels for the avx512 instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/amp/ampKernels.inl"
