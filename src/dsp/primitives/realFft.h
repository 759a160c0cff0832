#pragma once

// The real-to-complex transform behind the convolvers: FFTW's single-precision
// transforms (fftw3f). Measured on the convolvers' sizes (512 to 16384
// points) FFTW is several times faster than JUCE's portable FFT, which is
// what juce::dsp::FFT falls back to on this platform (bench/convolution_bench.cpp).
//
// Planning is neither real-time safe nor thread-safe in FFTW. Each size is
// planned once per process, at the first RealFft of that size, under one
// process-wide mutex, with FFTW_ESTIMATE: a plan costs milliseconds and is
// the same on every run, so renders are reproducible on one machine. (A
// measured plan is faster by up to a third but takes hundreds of
// milliseconds per size on the thread that builds a block, and a
// time-limited measurement gave no steady gain.) Plans are kept for the life
// of the process and never destroyed, so no thread ever waits for the planner
// after the first use of a size.
//
// Executing a plan is thread-safe and allocates nothing: forward and inverse
// may run on the audio thread, on arrays that were allocated with
// AlignedFloats (the plans assume FFTW's SIMD alignment).

#include "dsp/primitives/alignedFloats.h"

class RealFft
{
public:
    static constexpr int minSize = 2;
    static constexpr int maxSize = 1 << 20;

    // size: a power of two in [minSize, maxSize]; anything else throws
    // std::invalid_argument. Plans the size on first use (see above).
    explicit RealFft(int size);

    int getSize() const noexcept { return size; }
    // Complex bins of a spectrum: size / 2 + 1 (0 Hz to half the rate).
    int getNumBins() const noexcept { return size / 2 + 1; }

    // time (size samples) -> spectrum (getNumBins() complex values, real and
    // imaginary parts interleaved). Arrays from AlignedFloats, not overlapping.
    void forward(const float* time, float* spectrum) const noexcept;

    // spectrum -> time, unnormalised: forward then inverse multiplies by size.
    // The imaginary parts of the 0 Hz and half-rate bins are ignored. The
    // spectrum is used as scratch space and overwritten.
    void inverse(float* spectrum, float* time) const noexcept;

private:
    int size;
    void* forwardPlan;
    void* inversePlan;
};
