#pragma once

// Small pieces the built-in blocks share: level conversion, descriptor
// entries and parameter stores. Parameters are single atomics, written by the
// committing thread and read by the audio thread, so relaxed order suffices.

#include "dsp/params.h"

#include <atomic>
#include <cmath>
#include <string>

namespace dsp
{

inline float dbToGain(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

// A number knob showing value as its current setting, with two decimals.
inline ParamDescriptor numberDescriptor(const char* id, const char* label, double min, double max,
                                        float value, Unit unit)
{
    return {id, label, NumberSpec{min, max, static_cast<double>(value), 2, unit}};
}

inline ParamDescriptor toggleDescriptor(const char* id, const char* label, bool value)
{
    return {id, label, ToggleSpec{value}};
}

inline void storeNumber(std::atomic<float>& member, const std::string& id, const ParamValue* value)
{
    member.store(static_cast<float>(numberParam(id, value)), std::memory_order_relaxed);
}

inline void storeBool(std::atomic<bool>& member, const std::string& id, const ParamValue* value)
{
    member.store(boolParam(id, value), std::memory_order_relaxed);
}

} // namespace dsp
