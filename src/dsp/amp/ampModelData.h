#pragma once

// The amplifier model document (".ampmodel") and what the amp block keeps of
// it: the network in one of the fixed kernel layouts, the optional output
// (cabinet) filter, calibration and the controls the block offers.
//
// Two forms are read. The legacy form (no "schemaVersion", or 0) names its
// network by "type"; schema 1 ("schemaVersion" 1) gives the tensors, and the
// layout is the one whose shape they have. Every failure throws
// std::runtime_error (or the JSON library's error for malformed text and
// wrong value types); a tensor error names the fields it lies in, outermost
// first: "Within field 'gru1', Within field 'Wgi', Array size mismatch".
//
// Documents come from files and the network: nothing in one may leave the
// model silent or not-a-number for good. The text is bounded in size before
// it is parsed, arrays are checked against the layout before anything is
// written into a record, numbers beyond a float are refused, and so are
// calibration values that are not positive, an output filter whose taps are
// all zero, and adjustments whose gain a float cannot hold.

#include "dsp/amp/ampKernels.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ampModel
{
template <typename> struct WeightsOf;

template <int... Layout> struct WeightsOf<std::integer_sequence<int, Layout...>>
{
    using type = std::variant<ampKernels::GruRecord<Layout>...>;
};
} // namespace ampModel

// The network weights and running state; the alternative's index is the layout.
using AmpModelWeights = ampModel::WeightsOf<std::make_integer_sequence<int, ampKernels::layoutCount>>::type;

struct AmpModelData
{
    // A document longer than this is refused unread. The largest layout with a
    // filter holds about 18000 numbers, some 0.5 MB of text as written.
    static constexpr std::size_t maxDocumentBytes = std::size_t{8} << 20;

    AmpModelWeights weights;
    std::unique_ptr<ampKernels::OutputFilter> outputFilter; // none without "outFilter"
    float outputScale = 1.0f;                               // applied to every network output
    float inputAdjustDb = 0.0f;
    float outputAdjustDb = 0.0f;
    std::vector<std::string> paramNames;
    std::optional<std::string> category;
    bool inputCalibrated = false;
    bool outputCalibrated = false;
    bool hasRippleInput = false;
    bool speakerCompressionEnabled = false;
    bool isCaptureModel = false;
    bool showInputLevel = false; // no document sets it
    bool showOutputLevel = true;

    // Reads a document; `audition` reads its calibration in the audition form
    // (only "outputScaleOriginal"). The running state starts at zero. A text
    // nested more than 256 levels deep is refused before it is read, and a
    // level the document sets (calibration, gain adjustment, the output
    // filter's level) beyond 60 dB either way with "Level out of range".
    static std::shared_ptr<AmpModelData> fromJson(const std::string& text, bool audition);

    int layout() const { return static_cast<int>(weights.index()); }
    // The record of the layout, for the kernel table's run[layout()].
    void* record();
    // The record's hidden-state blend factor.
    float& stateBlend();
};
