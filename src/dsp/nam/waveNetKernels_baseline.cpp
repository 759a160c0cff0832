// The WaveNet kernels for the baseline instruction set (flags: cmake/SimdVariants.cmake).
#include "dsp/nam/waveNetKernels.inl"
