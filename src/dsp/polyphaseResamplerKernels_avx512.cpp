// The resampler kernels for the avx512 instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/polyphaseResamplerKernels.inl"
