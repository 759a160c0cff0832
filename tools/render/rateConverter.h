#pragma once

// Streaming sample-rate conversion with libsoxr, for the harness's own use:
// the engine converts only a few host rates itself and runs at any other, so
// the harness brings such files to 48000 Hz and back. Output is aligned with
// the input (the converter's delay is removed) but comes in pieces of its own
// size, some time after the input that makes it.

#include <cstddef>
#include <functional>
#include <vector>

struct soxr;

namespace render
{

class RateConverter
{
public:
    // Throws std::runtime_error when libsoxr refuses the conversion.
    RateConverter(double fromRate, double toRate, int numChannels);
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    using Sink = std::function<void(const float* const* channels, std::size_t frames)>;

    // Takes n frames of every channel and hands every piece of output ready so
    // far to sink. Buffers of a fixed size: memory does not grow with the input.
    void process(const float* const* channels, std::size_t n, const Sink& sink);

private:
    soxr* converter = nullptr;
    std::vector<std::vector<float>> output;
    std::vector<float*> outputPointers;
    std::vector<const float*> inputPointers;
};

} // namespace render
