#pragma once

// The number parameters of an effect block, from one constant table per
// block: id, label, knob range, initial value and unit. Each value is one
// atomic float written whole by setParam (committing thread) and read by
// process (audio thread), so a parameter change never tears.
//
// Every value is used within its knob range: the effect laws are only sound
// there (a negative rate would run the LFO phase away, a phaser coefficient
// beyond 1 is unstable, a bucket-brigade time of 0 would ask for infinitely
// many bucket steps), and every value a knob or a typed entry can give passes
// unchanged. As with every block, a preset keeps what it stores; a null,
// wrong-kind or non-finite value counts as 0 (then limited) and is logged.
// Hidden parameters are accepted but not described; they are limited only to
// float's range.

#include "dsp/blockHelpers.h"
#include "dsp/params.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace dsp
{

struct NumberParam
{
    const char* id;
    const char* label;
    double min; // the knob range, as the descriptor shows it
    double max;
    float initial;
    Unit unit;
    bool hidden = false;
};

// A hidden parameter: accepted by setParam, absent from the descriptor.
constexpr NumberParam hiddenParam(const char* id, float initial, Unit unit)
{
    constexpr double largest = std::numeric_limits<float>::max();
    return {id, "", -largest, largest, initial, unit, true};
}

template <std::size_t N> class NumberParams
{
public:
    explicit NumberParams(const std::array<NumberParam, N>& table) : table(table)
    {
        for (std::size_t i = 0; i < N; ++i)
            values[i].store(table[i].initial, std::memory_order_relaxed);
    }

    // Stores the value when id names one of the parameters; false otherwise.
    bool set(const std::string& id, const ParamValue* value)
    {
        for (std::size_t i = 0; i < N; ++i)
            if (id == table[i].id)
            {
                storeNumber(values[i], id, value,
                            {static_cast<float>(table[i].min), static_cast<float>(table[i].max)});
                return true;
            }
        return false;
    }

    float operator[](std::size_t index) const { return values[index].load(std::memory_order_relaxed); }

    // The knob of one parameter, showing its current value.
    ParamDescriptor describe(std::size_t index) const
    {
        const NumberParam& p = table[index];
        return numberDescriptor(p.id, p.label, p.min, p.max, (*this)[index], p.unit);
    }

    // Every visible parameter, in table order.
    std::vector<ParamDescriptor> describeAll() const
    {
        std::vector<ParamDescriptor> params;
        for (std::size_t i = 0; i < N; ++i)
            if (!table[i].hidden)
                params.push_back(describe(i));
        return params;
    }

private:
    const std::array<NumberParam, N>& table;
    std::array<std::atomic<float>, N> values;
};

// The descriptor of an effect block with the given parameters in display order.
inline BlockDescriptor blockDescriptor(const char* name, const char* category, std::int32_t inputs,
                                        std::int32_t outputs, std::vector<ParamDescriptor> params)
{
    BlockDescriptor d;
    d.name = name;
    d.category = category;
    d.numInputChannels = inputs;
    d.numOutputChannels = outputs;
    d.params = qdx::core::PersistentVector<ParamDescriptor>(std::move(params));
    return d;
}

} // namespace dsp
