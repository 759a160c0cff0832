// The convolution kernels for the avx512 instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/convolution/convolutionKernels.inl"
