/*
 * Checks how a constant table of parameter entries behaves once it is wrapped in
 * dsp::NumberParams. A value goes in by id through set and is read back twice: by index, as the
 * float that is kept, and through describeAll, as what a user interface would show. The two can
 * differ on purpose, so each case states both, along with whether a warning is logged. Every case
 * starts from a new table, so no value carries over.
 */
#include "dsp/blockParams.h"

#include "support/logLines.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace blockParamsTest
{
namespace
{
// Indexes into testParams, in the order of its entries. An entry inserted there without its
// counterpart here would make a case read its neighbour's value.
enum TestParam : std::size_t
{
    knobBounded,
    levelBounded,
    toggle,
    signalFlowToggle,
    initialToggle,
    list,
    hidden,
};

// One entry for each kind of parameter. The knob starts at 0.5 while its cases expect 1 or 0, so a
// value that was not stored would show.
constexpr std::array<dsp::NumberParam, 7> testParams{{
    {"knob", "Knob", 0.0, 1.0, 0.5f, dsp::unitPercent},
    dsp::storedWithin(dsp::levelBound, {"level", "Level", -60.0, 12.0, 0.0f, dsp::unitDb}),
    dsp::toggleParam("toggle", "Toggle", false),
    dsp::keptBySignalFlow(dsp::toggleParam("mono", "Mono", true)),
    dsp::describedAsInitial(dsp::toggleParam("limiter", "Limiter", false)),
    dsp::listParam("channel", "Channel"),
    dsp::hiddenParam("hidden", 3.0f, dsp::unitPlain, {-10.0f, 10.0f}),
}};

// The list's entry in the table has just an id and a label; the options belong to the instance and
// go in through its constructor.
std::vector<dsp::ListOption> channelOptions()
{
    return {{"0", "In 1"}, {"1", "In 2"}};
}

// The result points into params, so that vector must outlive it. Null means absent, which is what
// the hidden entry expects.
const dsp::ParamDescriptor* find(const std::vector<dsp::ParamDescriptor>& params, const std::string& id)
{
    for (const auto& p : params)
        if (p.id == id)
            return &p;
    return nullptr;
}
} // namespace

// Each case sets one value on a fresh table and checks what is kept, what the
// descriptor shows and whether a warning names the parameter.
TEST(NumberParams, StoreLimitRefuseAndDescribeEachKindOfEntry)
{
    // Named locals, because the cases hold pointers to them.
    const ParamValue number2{2.0}, number500{500.0}, on{true}, off{false}, text{std::string("1")};
    const ParamValue notFinite{std::numeric_limits<double>::infinity()};
    struct Case
    {
        const char* what;
        const char* id;
        const ParamValue* value;
        std::size_t index;
        float kept;
        std::optional<dsp::ParamDescriptor> described; // none: absent from the descriptor
        bool warns;
    };
    // The third number is the value currently held, not the table's initial one: the knob starts
    // at 0.5 but is described with 1.0 after its first case.
    const auto number = [](const char* id, const char* label, double min, double max, double shown, dsp::Unit unit)
    { return dsp::ParamDescriptor{id, label, dsp::NumberSpec{min, max, shown, 2, unit}}; };
    const auto toggleShowing = [](const char* id, const char* label, bool shown)
    { return dsp::ParamDescriptor{id, label, dsp::ToggleSpec{shown}}; };
    const dsp::ParamDescriptor channelList{
        "channel", "Channel", dsp::ListSpec{qdx::core::PersistentVector<dsp::ListOption>(channelOptions()), ""}};

    // The bounds decide what 500 becomes: the level's knob ends at 12, but its store bound lets
    // 200 through, and the descriptor then shows 200 beside a maximum of 12. Infinity becomes 0,
    // not 200. The limiter keeps 1 yet is described as off.
    const Case cases[] = {
        {"a number beyond its knob is kept at the knob's end", "knob", &number2, knobBounded, 1.0f,
         number("knob", "Knob", 0.0, 1.0, 1.0, dsp::unitPercent), false},
        {"a store bound replaces the knob range", "level", &number500, levelBounded, 200.0f,
         number("level", "Level", -60.0, 12.0, 200.0, dsp::unitDb), false},
        {"a non-finite number counts as 0", "level", &notFinite, levelBounded, 0.0f,
         number("level", "Level", -60.0, 12.0, 0.0, dsp::unitDb), true},
        {"a toggle stores on", "toggle", &on, toggle, 1.0f, toggleShowing("toggle", "Toggle", true), false},
        {"a null toggle is off", "toggle", nullptr, toggle, 0.0f, toggleShowing("toggle", "Toggle", false), false},
        {"a number is no toggle", "toggle", &number2, toggle, 0.0f, toggleShowing("toggle", "Toggle", false),
         true},
        {"a toggle is no number", "knob", &on, knobBounded, 0.0f,
         number("knob", "Knob", 0.0, 1.0, 0.0, dsp::unitPercent), true},
        {"the signal flow's toggle is never stored", "mono", &off, signalFlowToggle, 1.0f,
         toggleShowing("mono", "Mono", true), false},
        {"a toggle described as initial is stored all the same", "limiter", &on, initialToggle, 1.0f,
         toggleShowing("limiter", "Limiter", false), false},
        {"a list stores nothing and shows the instance's options", "channel", &text, list, 0.0f, channelList,
         false},
        {"a list ignores a wrong kind silently", "channel", &on, list, 0.0f, channelList, false},
        {"a hidden number is kept within its bound", "hidden", &number500, hidden, 10.0f, std::nullopt, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        dsp::NumberParams<7> params(testParams, channelOptions());
        testSupport::LogLines log;
        // True says that the id is known, not that the value was accepted: values of the wrong
        // kind return true as well.
        EXPECT_TRUE(params.set(c.id, c.value));
        EXPECT_EQ(params[c.index], c.kept);

        const auto described = params.describeAll();
        // Seven entries less the hidden one, whatever was set.
        EXPECT_EQ(described.size(), 6u);
        const dsp::ParamDescriptor* entry = find(described, c.id);
        if (c.described)
        {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(*entry, *c.described);
        }
        else
            EXPECT_EQ(entry, nullptr);

        const auto lines = log.all();
        // Exactly one line, so a warning logged twice fails too.
        EXPECT_EQ(lines.size(), c.warns ? 1u : 0u);
        for (const auto& line : lines)
            EXPECT_NE(line.find(c.id), std::string::npos) << line;
    }

    // Unknown ids are refused; the table's order is the descriptor's.
    dsp::NumberParams<7> params(testParams);
    EXPECT_FALSE(params.set("noSuchParam", &number2));
    std::vector<std::string> ids;
    for (const auto& p : params.describeAll())
        ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"knob", "level", "toggle", "mono", "limiter", "channel"}));
}

} // namespace blockParamsTest
