// The resampler kernels for the baseline instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/polyphaseResamplerKernels.inl"
