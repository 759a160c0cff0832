// The convolution kernels for the avx2 instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/convolution/convolutionKernels.inl"
