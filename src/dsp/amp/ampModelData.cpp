/*
 * Parses an amp model document and returns it as a filled AmpModelData. fromJson bounds the text,
 * parses it and chooses the legacy or the schema 1 reader by version. Each reader settles on a
 * layout first, because that decides which record withNewRecord creates in the weights variant,
 * and the tensors are then copied straight into that record. The helpers check an array's size
 * before indexing it and throw on a mismatch, and readField adds its key to the message as the
 * error passes outward. Gain and calibration values add up in dB through adjust, so its limits
 * apply to the running sum.
 */
#include "dsp/amp/ampModelData.h"

#include "core/json.h"
#include "core/logging.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

using nlohmann::json;
using qdx::core::findField;
using qdx::core::optionalField;
using qdx::core::requiredField;

namespace
{
[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// Runs read(); an error inside it is re-raised as "Within field '<key>', "
// followed by its message, so nested fields name their whole path.
template <typename Read> void within(const char* key, Read&& read)
{
    try
    {
        read();
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(std::string("Within field '") + key + "', " + e.what());
    }
}

// The value under key read by read(value); "Missing field: <key>" when the
// object lacks it, and any error of read nested under the key.
template <typename Read> void readField(const json& object, const char* key, Read&& read)
{
    // The lookup stays outside within(), so a missing key is reported under its parent's path and
    // not as lying within itself.
    const json& value = requiredField(object, key);
    within(key, [&] { read(value); });
}

// Hands its argument back so that a check can be chained with size() or an index; the result
// refers to the caller's value and lives no longer than it.
const json& expectArray(const json& value)
{
    if (!value.is_array())
        fail("Expected array");
    return value;
}

const json& expectArray(const json& value, std::size_t size)
{
    if (expectArray(value).size() != size)
        fail("Array size mismatch");
    return value;
}

float expectNumber(const json& value)
{
    // Tested before the conversion so that a string or null gives this message and not the
    // conversion's own error.
    if (!value.is_number())
        fail("Expected double");
    return qdx::core::readFieldValue<float>(value); // "Number out of range" beyond a float
}

// set(r, c, value) for every element of a rows x cols array of arrays.
template <typename Set> void readMatrix(const json& value, int rows, int cols, Set&& set)
{
    expectArray(value, static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r)
    {
        // Each row's length is checked before its elements are indexed, so a ragged matrix throws
        // here and no index runs past a row.
        const json& row = expectArray(value[static_cast<std::size_t>(r)], static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c)
            set(r, c, expectNumber(row[static_cast<std::size_t>(c)]));
    }
}

// The target must have room for size floats; the length check comes before the first write.
void readVector(const json& value, int size, float* target)
{
    expectArray(value, static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i)
        target[i] = expectNumber(value[static_cast<std::size_t>(i)]);
}

// The ten tensors of one GRU layer, in the document's reading order.
template <int In, int H> void readGruLayer(const json& object, ampKernels::GruLayer<In, H>& layer)
{
    constexpr int P = ampKernels::GruLayer<In, H>::padded;
    // Transposes while reading: the document lists a matrix by output row, the record by input
    // column. The three gates share one column, each in a stretch of P floats, so row 5 of gate 2
    // lands at index 2 * P + 5. Where P exceeds H, the entries between are not written and keep
    // the fresh record's zero.
    const auto matrix = [&](const char* key, int gate, auto& columns, int cols)
    {
        readField(
            object, key,
            [&](const json& value)
            { readMatrix(value, H, cols, [&](int r, int c, float x) { columns[c][gate * P + r] = x; }); });
    };
    const auto vector = [&](const char* key, float* target)
    { readField(object, key, [&](const json& value) { readVector(value, H, target); }); };

    // The slot numbers must agree between input and hidden weights: the g tensors go to slot 0,
    // the u tensors to 1 and the h tensors to 2.
    matrix("Wgi", 0, layer.inputWeights, In);
    matrix("Wui", 1, layer.inputWeights, In);
    matrix("Whi", 2, layer.inputWeights, In);
    matrix("Wgh", 0, layer.hiddenWeights, H);
    matrix("Wuh", 1, layer.hiddenWeights, H);
    matrix("Whh", 2, layer.hiddenWeights, H);
    // The candidate has two biases, one for its input part and one for its hidden part, while
    // reset and update have one each.
    vector("bhi", layer.candidateInputBias);
    vector("bhh", layer.candidateHiddenBias);
    vector("bg", layer.resetBias);
    vector("bu", layer.updateBias);
}

// "W" (D rows of H) and "b" (D) of the dense head.
template <typename Record> void readDense(const json& object, Record& r)
{
    // Stored transposed like the GRU matrices: document row and column become
    // denseWeights[column][row].
    readField(object, "W",
              [&](const json& value)
              {
                  readMatrix(value, Record::dense, Record::hidden,
                             [&](int row, int c, float x) { r.denseWeights[c][row] = x; });
              });
    readField(object, "b", [&](const json& value) { readVector(value, Record::dense, r.denseBias); });
}

// "W": one row of T taps of D weights each.
template <typename Record> void readConvolution(const json& object, Record& r)
{
    readField(object, "W",
              [&](const json& value)
              {
                  // The outer array must hold exactly one row. The taps inside it keep the
                  // document's order, tap first and then channel, without a transpose.
                  const json& row = expectArray(value, 1)[0];
                  readMatrix(row, Record::taps, Record::dense,
                             [&](int t, int c, float x) { r.convolution.weights[t][c] = x; });
              });
}

// Relies on matchLayout having compared the layer count with this record's, since layers is
// indexed here without a check of its own.
template <typename Record> void readSchemaOneTensors(Record& r, const json& layers, const json& outHead)
{
    readGruLayer(layers[0], r.first);
    // Layer 0 has its own member because its input width differs from the others, so document
    // layer l goes to deeper.layer[l - 1]. The test is made at compile time because this body is
    // instantiated for every layout, including those with a single layer.
    if constexpr (Record::layers > 1)
        for (int l = 1; l < Record::layers; ++l)
            readGruLayer(layers[static_cast<std::size_t>(l)], r.deeper.layer[l - 1]);
    readDense(requiredField(outHead, "dense"), r);
    if constexpr (Record::taps > 0)
        readConvolution(requiredField(outHead, "conv"), r);
}

template <typename Record> void readLegacyTensors(Record& r, const json& coefData)
{
    readField(coefData, "gru1", [&](const json& value) { readGruLayer(value, r.first); });
    if constexpr (Record::layers > 1)
        for (int l = 1; l < Record::layers; ++l)
        {
            // The keys count from 1: l = 1 reads "gru2" into deeper.layer[0].
            const std::string key = "gru" + std::to_string(l + 1);
            readField(coefData, key.c_str(),
                      [&](const json& value) { readGruLayer(value, r.deeper.layer[l - 1]); });
        }
    // A record without taps has its dense head under "post"; one with taps splits it into
    // "postProj" and "postConv".
    if constexpr (Record::taps == 0)
    {
        readField(coefData, "post", [&](const json& value) { readDense(value, r); });
    }
    else
    {
        readField(coefData, "postProj", [&](const json& value) { readDense(value, r); });
        readField(coefData, "postConv", [&](const json& value) { readConvolution(value, r); });
    }
}

// Calls read(record) with the record of `layout`, made fresh (zero, blend 1).
template <typename Read, int... Layout>
void withNewRecord(AmpModelWeights& weights, int layout, Read&& read, std::integer_sequence<int, Layout...>)
{
    // The fold compares layout with each index in turn and stops at the first match. There emplace
    // replaces the variant's previous record, read fills the new one in place, and the comma turns
    // read's void result into true. Since read is compiled for every record type, the readers have
    // to branch with if constexpr.
    const bool found = ((layout == Layout ? (read(weights.emplace<Layout>()), true) : false) || ...);
    if (!found)
        fail("invalid layout"); // unreachable: layouts come from the table
}

template <typename Read> void withNewRecord(AmpModelWeights& weights, int layout, Read&& read)
{
    withNewRecord(weights, layout, read, std::make_integer_sequence<int, ampKernels::layoutCount>());
}

// A calibration value in volts (or a scale): a positive number.
double positiveNumber(const json& value)
{
    // The JSON library's type error for anything but a number.
    const auto number = qdx::core::readFieldValue<double>(value);
    // The negated comparison also refuses a NaN, which would slip through number <= 0.
    if (!(number > 0.0) || !std::isfinite(number))
        fail("Expected a positive number");
    return number;
}

// The most a document may move a level, either way. Calibrations put a
// model's level within a few dB of the interface's; 60 dB is far beyond any
// real one, and beyond it a model plays inaudibly or at a deafening level.
constexpr double maxLevelDb = 60.0;

void checkLevel(double db)
{
    // Negated so that a NaN fails too; exactly 60 dB either way still passes.
    if (!(std::abs(db) <= maxLevelDb))
        fail("Level out of range (at most " + std::to_string(int(maxLevelDb)) + " dB either way)");
}

// adjustDb += db. Refused when the sum's gain is beyond a normal float (the
// block multiplies every sample by it), then when it is beyond maxLevelDb.
void adjust(float& adjustDb, double db)
{
    // The limits apply to the sum, not to the single step: 50 dB followed by 20 dB makes 70 dB,
    // whose gain of about 3162 fits a float but which checkLevel refuses. A sum of 800 dB would
    // need a gain of 1e40 and already fails as out of range. adjustDb is written only after both
    // checks, so a refused step leaves it as it was.
    const double sum = static_cast<double>(adjustDb) + db;
    const double gain = std::pow(10.0, sum / 20.0);
    if (!(gain <= std::numeric_limits<float>::max() && gain >= std::numeric_limits<float>::min()))
        qdx::core::throwNumberOutOfRange();
    checkLevel(sum);
    adjustDb = static_cast<float>(sum);
}

// The sizes measured in a schema 1 document. A size stays 0 when the array it would be measured on
// is empty, which leaves the refusal to matchLayout.
struct Shape
{
    long inputs = 0, layers = 0, hidden = 0, dense = 0, taps = 0, convRows = 0;
};

// The schema 1 layouts in the order they are tried; layout 6 is reached only
// by the legacy form.
constexpr int schemaOneLayouts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11};

// Every size has to agree exactly, and the error lists them in the order of Shape. Empty "layers"
// with 8 dense rows and one convolution row of 32 taps give "Invalid model configuration: 0 0 0 8
// 32 1".
int matchLayout(const Shape& s)
{
    for (int layout : schemaOneLayouts)
    {
        const auto& l = ampKernels::layoutShapes[layout];
        // convRows must be 1 even for a layout without taps: such a document still carries "conv",
        // with one empty row.
        if (s.inputs == l.inputs && s.layers == l.layers && s.hidden == l.hidden && s.dense == l.dense &&
            s.taps == l.taps && s.convRows == 1)
            return layout;
    }
    fail("Invalid model configuration: " + std::to_string(s.inputs) + " " + std::to_string(s.layers) + " " +
         std::to_string(s.hidden) + " " + std::to_string(s.dense) + " " + std::to_string(s.taps) + " " +
         std::to_string(s.convRows));
}

// This form has no category, calibration or compression switch, so those settings are fixed here,
// and the audition choice has no effect on it.
void readLegacy(AmpModelData& model, const json& doc)
{
    const auto type = requiredField(doc, "type").get<std::string>();
    model.paramNames = requiredField(doc, "params").get<std::vector<std::string>>();
    model.hasRippleInput = true;
    model.speakerCompressionEnabled = true;
    model.category = "amp";

    // The name alone picks the layout. The tensors are checked against it as they are read, so a
    // type that does not fit its tensors ends in a size mismatch or a missing field.
    int layout = -1;
    if (type == "gru_64")
        layout = 6;
    else if (type == "gru_64_conv8x32")
        layout = 5;
    else if (type == "gru_3layer_24_conv8x32")
        layout = 8;
    else if (type == "gru_3layer_32_conv8x32")
        layout = 9;
    else
        fail("Unknown model type: " + type);

    const json& coefData = requiredField(doc, "coefData");
    withNewRecord(model.weights, layout, [&](auto& record) { readLegacyTensors(record, coefData); });

    readField(doc, "gainAdjDb",
              [&](const json& value)
              { adjust(model.outputAdjustDb, qdx::core::readFieldValue<double>(value)); });
}

// The taps of "outFilter" (1024 of them), normalised to a norm of 0.25; the
// output scale carries the level back.
void readOutputFilter(AmpModelData& model, const json& outFilter)
{
    // Filled aside and moved into the model at the end, after the checks have passed.
    auto filter = std::make_unique<ampKernels::OutputFilter>();
    readField(outFilter, "W",
              [&](const json& value)
              {
                  const json& row = expectArray(value, 1)[0];
                  // Each tap is itself an array of one number, hence the single column.
                  readMatrix(row, ampKernels::filterTaps, 1,
                             [&](int k, int, float x) { filter->taps[k] = x; });
              });
    double sumOfSquares = 0.0;
    for (float tap : filter->taps)
        sumOfSquares += static_cast<double>(tap) * tap;
    const double norm = std::sqrt(sumOfSquares);
    // Guards the division by norm below.
    if (!(norm > 0.0))
        fail("All filter taps are zero");
    if (4.0 * norm > std::numeric_limits<float>::max())
        qdx::core::throwNumberOutOfRange();
    checkLevel(20.0 * std::log10(4.0 * norm));
    // Scale and taps change in opposite directions, so their product stays the same: a norm of 1
    // gives a scale of 4 and taps multiplied by 0.25. The 60 dB limit on the scale, a factor of
    // 1000, allows a norm of up to 250.
    const auto scale = static_cast<float>(4.0 * norm);
    for (float& tap : filter->taps)
        tap = static_cast<float>(static_cast<double>(tap) * (0.25 / norm));
    model.outputScale = scale;
    model.outputFilter = std::move(filter);
}

void readCalibration(AmpModelData& model, const json& calibration, bool audition, bool pedalLike)
{
    if (!calibration.is_object())
        fail("Expected object");
    if (audition)
    {
        readField(calibration, "outputScaleOriginal",
                  [&](const json& value)
                  { adjust(model.outputAdjustDb, 20.0 * std::log10(positiveNumber(value))); });
        // An audition leaves both calibrated flags false and never looks at the volt fields.
        return;
    }
    if (const json* input = optionalField(calibration, "inputScaleVolts"))
        within("inputScaleVolts",
               [&]
               {
                   // 4 is the reference: 4 gives 0 dB, 2 gives about +6 dB and 8 about -6 dB. The
                   // output below uses the inverse ratio, so there 8 gives about +6 dB.
                   adjust(model.inputAdjustDb, 20.0 * std::log10(4.0 / positiveNumber(*input)));
                   model.inputCalibrated = true;
               });
    // A capture's output calibration is used only when its category is pedal-like; otherwise the
    // field is skipped without being checked.
    if (const json* output = optionalField(calibration, "outputScaleVolts");
        output && (!model.isCaptureModel || pedalLike))
        within("outputScaleVolts",
               [&]
               {
                   adjust(model.outputAdjustDb, 20.0 * std::log10(positiveNumber(*output) * 0.25));
                   model.outputCalibrated = true;
               });
}

void readSchemaOne(AmpModelData& model, const json& doc, bool audition)
{
    model.isCaptureModel = requiredField(doc, "schemaType") == "CaptureModel";

    // A category in the document is taken as it stands and wins over the capture type.
    if (const json* category = findField(doc, "category"))
        model.category = category->get<std::string>();
    else if (const json* captureType = findField(doc, "captureType"))
    {
        if (*captureType == "Amp")
            model.category = "ampCapture";
        else if (*captureType == "AmpAndCab")
            model.category = "ampCabCapture";
        else if (*captureType == "Pedal")
            model.category = "pedalCapture";
        else
        {
            // An unknown capture type is not an error; the model loads as an amp capture.
            LOG_WARNING("Unknown capture type: " << qdx::core::excerpt(*captureType));
            model.category = "ampCapture";
        }
    }
    else
        model.category = model.isCaptureModel ? "ampCapture" : "amp";
    // Decides three things below: whether the level controls are hidden, the default for speaker
    // compression, and whether a capture's output calibration counts.
    const bool pedalLike = model.category == "pedalCapture" || model.category == "drive";

    if (!model.isCaptureModel)
    {
        model.paramNames = requiredField(doc, "params").get<std::vector<std::string>>();
        if (pedalLike)
            model.showInputLevel = model.showOutputLevel = false;
    }

    readField(doc, "inputs",
              [&](const json& inputs) { model.hasRippleInput = expectArray(inputs).size() > 1; });
    if (const json* compression = optionalField(doc, "speakerCompression"))
        model.speakerCompressionEnabled = compression->get<bool>();
    else
        model.speakerCompressionEnabled = !pedalLike;

    const json& coefData = requiredField(doc, "coefData");
    const json& rnn = requiredField(coefData, "rnn");
    const auto rnnType = requiredField(rnn, "type").get<std::string>();
    if (rnnType != "gru")
        fail("Unknown RNN type: " + rnnType);

    // The shape, measured on the first of each group of tensors.
    Shape shape;
    const json& layers = expectArray(requiredField(rnn, "layers"));
    shape.layers = static_cast<long>(layers.size());
    if (!layers.empty())
        readField(layers[0], "Wgi",
                  [&](const json& wgi)
                  {
                      // "Wgi" has one row per hidden unit and one column per input, so its length
                      // gives hidden and its first row gives inputs. The other rows are checked
                      // later by readMatrix.
                      shape.hidden = static_cast<long>(expectArray(wgi).size());
                      if (!wgi.empty())
                          shape.inputs = static_cast<long>(expectArray(wgi[0]).size());
                  });
    const json& outHead = requiredField(coefData, "outHead");
    readField(requiredField(outHead, "dense"), "W",
              [&](const json& w) { shape.dense = static_cast<long>(expectArray(w).size()); });
    readField(requiredField(outHead, "conv"), "W",
              [&](const json& w)
              {
                  shape.convRows = static_cast<long>(expectArray(w).size());
                  if (!w.empty())
                      shape.taps = static_cast<long>(expectArray(w[0]).size());
              });
    const json* outFilter = findField(coefData, "outFilter");
    std::size_t filterLength = 0;
    if (outFilter != nullptr)
        within("outFilter",
               [&]
               {
                   readField(*outFilter, "W",
                             [&](const json& w)
                             {
                                 // Needed before w[0] is touched; that there is exactly one row is
                                 // checked later, in readOutputFilter.
                                 if (expectArray(w).empty())
                                     fail("Array size mismatch");
                                 filterLength = expectArray(w[0]).size();
                             });
               });

    // Must come before any tensor is read, since the layout fixes the record's type and the sizes
    // the readers insist on.
    const int layout = matchLayout(shape);
    withNewRecord(model.weights, layout,
                  [&](auto& record) { readSchemaOneTensors(record, layers, outHead); });

    // A length of 0 means no "outFilter" or one with an empty row; both leave the model without a
    // filter and the output scale at 1.
    if (filterLength != 0)
    {
        if (filterLength != static_cast<std::size_t>(ampKernels::filterTaps))
            fail("Invalid outFilterKernSz:" + std::to_string(filterLength));
        within("outFilter", [&] { readOutputFilter(model, *outFilter); });
    }

    if (const json* calibration = optionalField(doc, "calibration"))
        within("calibration", [&] { readCalibration(model, *calibration, audition, pedalLike); });
}
} // namespace

std::shared_ptr<AmpModelData> AmpModelData::fromJson(const std::string& text, bool audition)
{
    // Checked before parsing, so an oversized text costs no parse.
    if (text.size() > maxDocumentBytes)
        fail("Amplifier model document too large");
    const json doc = qdx::core::parseDocument(text, "Amplifier model document");

    std::int64_t version = 0;
    if (const json* field = findField(doc, "schemaVersion"))
        version = qdx::core::readFieldValue<std::int64_t>(*field);

    auto model = std::make_shared<AmpModelData>();
    if (version == 0)
        readLegacy(*model, doc);
    else if (version == 1)
        readSchemaOne(*model, doc, audition);
    else
        fail("Unknown model schema version: " + std::to_string(version));
    return model;
}

// Points at the active record, whose type is the one layout() names. It stays valid until the
// weights are replaced or the model is destroyed.
void* AmpModelData::record()
{
    return std::visit([](auto& r) -> void* { return &r; }, weights);
}

float& AmpModelData::stateBlend()
{
    // The explicit float& matters: a deduced return type would yield a copy, and the caller's
    // write would not reach the record.
    return std::visit([](auto& r) -> float& { return r.stateBlend; }, weights);
}
