#pragma once

// The sample widths an uncompressed audio file (WAV, AIFF) may declare. A
// reader handed any other width would read the samples as a width it knows:
// 16-bit floating-point samples as 16-bit integers, 12-bit ones as 16-bit
// frames out of step. Every reader of such files refuses them by this rule.

#include <string>

namespace dsp
{

// Empty for integer samples of 8, 16, 24 or 32 bits and floating-point
// samples of 32 or 64 bits; otherwise the reason the width is refused.
inline std::string unsupportedSampleWidth(bool floatingPoint, unsigned int bits)
{
    if (floatingPoint)
        return bits == 32 || bits == 64
                   ? std::string()
                   : std::to_string(bits) + "-bit floating-point samples are not supported (32 or 64)";
    return bits == 8 || bits == 16 || bits == 24 || bits == 32
               ? std::string()
               : std::to_string(bits) + "-bit integer samples are not supported (8, 16, 24 or 32)";
}

} // namespace dsp
