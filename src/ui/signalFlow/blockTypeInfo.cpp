/*
 * Looks up how a block category is shown: its colour, short name and icon. The search walks a
 * constant table and falls back to a neutral row for a category that is not listed, so the caller
 * gets a usable result for any text.
 */
#include "ui/signalFlow/blockTypeInfo.h"

#include <iterator>

namespace
{

// Holds plain pointers to literals so that the table can be constexpr; blockTypeInfo makes
// UIStrings just for the row it picks.
struct Row
{
    const char* key;
    std::uint32_t colour;
    const char* shortName;
    const char* icon;
};

// The opaque byte comes first, then red, green and blue: red is 0xffff0000.
constexpr std::uint32_t red = 0xffff0000, yellow = 0xffffff00, orange = 0xffff8800, green = 0xff00ff00,
                        cyan = 0xff00ffff, skyBlue = 0xff88aaff, modulation = 0xff4433ff, vibe = 0xff6633ff,
                        violet = 0xff8800ff, white = 0xffffffff, systemGrey = 0xff999999;

// Keys must be unique, since the first match wins. An empty icon means the category has none, as
// for "split".
constexpr Row rows[] = {
    {"amp", red, "Amp", "images/blockIcons/Amp.png"},
    {"ampCapture", red, "Quillet", "images/blockIcons/Amp.png"},
    {"ampCabCapture", red, "Quillet", "images/blockIcons/Amp.png"},
    {"pedalCapture", red, "Quillet", "images/blockIcons/Drive.png"},
    {"namModel", red, "NAM", "images/blockIcons/NAM.png"},
    {"cab", red, "Cab", "images/blockIcons/Cab.png"},
    {"drive", yellow, "Drive", "images/blockIcons/Drive.png"},
    {"boost", yellow, "Boost", "images/blockIcons/Boost.png"},
    {"compressor", yellow, "Comp", "images/blockIcons/Compressor.png"},
    {"eq", orange, "EQ", "images/blockIcons/EQ.png"},
    {"delay", green, "Delay", "images/blockIcons/TimeBased.png"},
    {"gate", cyan, "Gate", "images/blockIcons/Gate.png"},
    {"reverb", skyBlue, "Reverb", "images/blockIcons/TimeBased.png"},
    {"chorus", modulation, "Chorus", "images/blockIcons/Modulation.png"},
    {"flanger", modulation, "Flanger", "images/blockIcons/Modulation.png"},
    {"phaser", modulation, "Phaser", "images/blockIcons/Modulation.png"},
    {"tremolo", modulation, "Trem", "images/blockIcons/Modulation.png"},
    {"vibrato", vibe, "Vibe", "images/blockIcons/Modulation.png"},
    {"wah", orange, "Wah", "images/blockIcons/EQ.png"},
    {"pitch", violet, "Pitch", "images/blockIcons/Modulation.png"},
    {"split", white, "Split", ""},
    {"join", white, "Join", ""},
    {"utility", white, "Utility", ""},
    {"input", systemGrey, "Input", "images/blockIcons/Input.png"},
    {"output", systemGrey, "Output", "images/blockIcons/Output.png"},
    {"tuner", systemGrey, "Tuner", "icons/tuner.svg"},
};

// Kept outside the table; an empty category ends here too, as no row has an empty key.
constexpr Row fallback{"", white, "?", ""};

} // namespace

BlockTypeInfo blockTypeInfo(const std::string& category)
{
    // Starting at the fallback keeps the pointer valid when nothing matches.
    const Row* row = &fallback;
    // Compares whole texts, case included: "ampCapture" does not match the "amp" row.
    for (const Row& candidate : rows)
        if (category == candidate.key)
        {
            row = &candidate;
            break;
        }
    return BlockTypeInfo{row->colour, UIString(row->shortName), UIString(row->icon)};
}
