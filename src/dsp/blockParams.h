#pragma once

// The parameters of a block with a fixed set of them, from one constant table
// per block: id, label, knob range, initial value and unit of each number,
// and the toggles and lists among them in display order. Each value is one
// atomic float (a toggle's 0 or 1) written whole by setParam (committing
// thread) and read by process (audio thread), so a parameter change never
// tears.
//
// A number is used within its knob range unless its entry names another
// store bound: the laws of most blocks are only sound there (a negative rate
// would run an LFO phase away, a phaser coefficient beyond 1 is unstable, a
// cabinet section at half the rate is unstable), and every value a knob or a
// typed entry can give passes unchanged. As with every block, a preset keeps
// what it stores; a null, wrong-kind or non-finite value counts as 0 (then
// limited) or off and is logged. Hidden parameters are accepted but not
// described; they are limited only to their store bound.

#include "dsp/blockHelpers.h"
#include "dsp/params.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dsp
{

enum class EntryKind : std::uint8_t
{
    number,
    toggle,
    // A choice among options the block instance offers (its construction
    // parameters give them); the selection belongs to the signal flow, which
    // reads it from the slot's values, so the block never stores it.
    list,
};

struct NumberParam
{
    const char* id;
    const char* label;
    double min; // the knob range, as the descriptor shows it
    double max;
    float initial;
    Unit unit;
    bool hidden = false;
    EntryKind kind = EntryKind::number;
    // The range a number is kept in when it differs from the knob range: a
    // level may go far beyond its knob (levelBound), a value whose law
    // limits it itself needs no bound, and a construction value may lie
    // outside the knob and must still pass.
    std::optional<NumberBound> storeBound = std::nullopt;
    // False for a value the signal flow keeps (the block only describes it).
    bool stored = true;
    // False where the descriptor shows the initial value whatever is stored.
    bool describesCurrent = true;
};

// A hidden parameter: accepted by setParam, absent from the descriptor, kept
// within bound.
constexpr NumberParam hiddenParam(const char* id, float initial, Unit unit, NumberBound bound = {})
{
    return {id, "", bound.lowest, bound.highest, initial, unit, true};
}

constexpr NumberParam toggleParam(const char* id, const char* label, bool initial)
{
    return {id, label, 0.0, 1.0, initial ? 1.0f : 0.0f, unitPlain, false, EntryKind::toggle};
}

constexpr NumberParam listParam(const char* id, const char* label)
{
    return {id, label, 0.0, 0.0, 0.0f, unitPlain, false, EntryKind::list, std::nullopt, false};
}

// p, with its value kept within bound instead of its knob range.
constexpr NumberParam storedWithin(NumberBound bound, NumberParam p)
{
    p.storeBound = bound;
    return p;
}

// p, described but kept by the signal flow: setParam stores nothing for it.
constexpr NumberParam keptBySignalFlow(NumberParam p)
{
    p.stored = false;
    return p;
}

// p, stored, but always described with its initial value.
constexpr NumberParam describedAsInitial(NumberParam p)
{
    p.describesCurrent = false;
    return p;
}

template <std::size_t N> class NumberParams
{
public:
    // options: those of every list entry.
    explicit NumberParams(const std::array<NumberParam, N>& entries, std::vector<ListOption> options = {})
        : table(entries), listOptions(std::move(options))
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
                const NumberParam& p = table[i];
                if (!p.stored)
                    return true;
                if (p.kind == EntryKind::toggle)
                    values[i].store(boolParam(id, value) ? 1.0f : 0.0f, std::memory_order_relaxed);
                else
                    storeNumber(values[i], id, value,
                                p.storeBound.value_or(
                                    NumberBound{static_cast<float>(p.min), static_cast<float>(p.max)}));
                return true;
            }
        return false;
    }

    // A value given at construction rather than by setParam (the construction
    // parameters' choice for a value the signal flow keeps, say).
    void reset(std::size_t index, float value) { values[index].store(value, std::memory_order_relaxed); }

    float operator[](std::size_t index) const { return values[index].load(std::memory_order_relaxed); }
    bool on(std::size_t index) const { return (*this)[index] != 0.0f; }

    // The control of one parameter, showing its current value.
    ParamDescriptor describe(std::size_t index) const
    {
        const NumberParam& p = table[index];
        const float shown = p.describesCurrent ? (*this)[index] : p.initial;
        switch (p.kind)
        {
        case EntryKind::toggle:
            return toggleDescriptor(p.id, p.label, shown != 0.0f);
        case EntryKind::list:
            return {p.id, p.label, ListSpec{listOptions, {}}};
        case EntryKind::number:
            break;
        }
        return numberDescriptor(p.id, p.label, p.min, p.max, shown, p.unit);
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
    qdx::core::PersistentVector<ListOption> listOptions;
    std::array<std::atomic<float>, N> values;
};

// The descriptor of a block with the given parameters in display order.
inline BlockDescriptor blockDescriptor(std::string name, const char* category, std::int32_t inputs,
                                       std::int32_t outputs, std::vector<ParamDescriptor> params)
{
    BlockDescriptor d;
    d.name = std::move(name);
    d.category = category;
    d.numInputChannels = inputs;
    d.numOutputChannels = outputs;
    d.params = qdx::core::PersistentVector<ParamDescriptor>(std::move(params));
    return d;
}

} // namespace dsp
