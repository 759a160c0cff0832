// The resampler kernels for the avx2 instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/polyphaseResamplerKernels.inl"
