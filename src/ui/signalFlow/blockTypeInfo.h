#pragma once

// How every place of the interface shows a kind of block: its colour, its
// short name and its icon, keyed by the category text of the block's
// descriptor (for an amplifier, the category its loaded model declares).

#include "ui/core/component/uiString.h"

#include <cstdint>
#include <string>

struct BlockTypeInfo
{
    std::uint32_t colour = 0xffffffff; // ARGB
    UIString shortName;
    UIString icon; // path under the resources folder; empty: no icon

    friend bool operator==(const BlockTypeInfo&, const BlockTypeInfo&) = default;
};

// The row whose key equals `category` as a whole, byte for byte (no
// trimming, no case folding); any other text gives white, "?" and no icon.
// Pure, allocates nothing: the texts are literals.
BlockTypeInfo blockTypeInfo(const std::string& category);
