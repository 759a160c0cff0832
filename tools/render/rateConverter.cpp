/*
 * Wraps one libsoxr stream that converts float audio piece by piece, each channel in its own
 * buffer. The constructor sets up the stream and the buffers; process feeds it and passes on what
 * comes out. The stream keeps its state between calls, so successive calls must carry successive
 * input.
 */
#include "rateConverter.h"

#include <soxr.h>

#include <stdexcept>
#include <string>

namespace render
{

namespace
{
constexpr std::size_t outputFrames = 8192;
}

RateConverter::RateConverter(double fromRate, double toRate, int numChannels)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    // High quality: 20-bit precision, aliases and images far below what the
    // engine's own converters leave.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    converter = soxr_create(fromRate, toRate, static_cast<unsigned>(numChannels), &error, &io, &quality, nullptr);
    if (error != nullptr || converter == nullptr)
        throw std::runtime_error(std::string("cannot convert the sample rate: ") + (error ? error : "libsoxr"));
    // outputPointers points into these vectors, so they must not be resized afterwards.
    output.assign(static_cast<std::size_t>(numChannels), std::vector<float>(outputFrames));
    for (auto& channel : output)
        outputPointers.push_back(channel.data());
    inputPointers.resize(static_cast<std::size_t>(numChannels));
}

RateConverter::~RateConverter()
{
    soxr_delete(converter);
}

// soxr is never told that the input has ended, so frames it holds back come out only when later
// input pushes them through. The sink must use or copy its frames before returning: the next turn
// overwrites them.
void RateConverter::process(const float* const* channels, std::size_t n, const Sink& sink)
{
    std::size_t consumed = 0;
    for (;;)
    {
        for (std::size_t c = 0; c < inputPointers.size(); ++c)
            inputPointers[c] = channels[c] + consumed;
        std::size_t taken = 0;
        std::size_t made = 0;
        const soxr_error_t error =
            soxr_process(converter, inputPointers.data(), n - consumed, &taken, outputPointers.data(), outputFrames,
                         &made);
        if (error != nullptr)
            throw std::runtime_error(std::string("cannot convert the sample rate: ") + error);
        consumed += taken;
        if (made > 0)
            sink(outputPointers.data(), made);
        // Done once the input is in and the output buffer was not filled (a
        // full one may leave more behind).
        if (consumed >= n && made < outputFrames)
            return;
        // Without progress either way, another turn could repeat forever.
        if (taken == 0 && made == 0)
            return;
    }
}

} // namespace render
