#pragma once

// The meter and tuner readings that the signal flow publishes and the user
// interface shows. Plain records with no dependencies, kept in core so that the
// audio code and the UI framework can both use them without seeing each other.

#include <cstdint>

namespace signalFlow
{

// One meter as the editor shows it.
struct MeterState
{
    float level = 0.0f; // peak since the previous reading, dB (minus infinity for silence)
    bool clip = false;  // a sample reached full scale within the clip hold time
};

// The tuner part of what the editor shows; all zero while the tuner is off.
struct TunerValues
{
    bool signalPresent = false; // the tuner's input level is above -75 dB
    bool updated = false;       // this reading carries a new estimate
    std::int32_t noteIndex = 0; // 0 = A, 1 = A sharp ... 11 = G sharp
    float centsOffset = 0.0f;   // deviation from that note, -50 to 50
};

} // namespace signalFlow
