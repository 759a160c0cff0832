// The amp model kernels for the baseline instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/amp/ampKernels.inl"
