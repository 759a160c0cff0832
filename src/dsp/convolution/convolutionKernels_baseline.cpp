// The convolution kernels for the baseline instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/convolution/convolutionKernels.inl"
