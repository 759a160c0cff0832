#pragma once

// Amplifier model documents with random weights, in either form, for the amp
// tests and benchmarks (the real model files are not available here). The
// shapes come from the kernel layout table; everything else is what a
// document of that form holds.

#include "dsp/amp/ampKernels.h"

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace testSupport::ampModels
{
using nlohmann::json;

// Uniform random numbers in (-scale, scale), as nested JSON arrays.
class RandomTensors
{
public:
    RandomTensors(unsigned seed, float scale) : random(seed), uniform(-scale, scale) {}

    json vector(int size)
    {
        json v = json::array();
        for (int i = 0; i < size; ++i)
            v.push_back(uniform(random));
        return v;
    }

    json matrix(int rows, int cols)
    {
        json m = json::array();
        for (int r = 0; r < rows; ++r)
            m.push_back(vector(cols));
        return m;
    }

    json gruLayer(int inputs, int hidden)
    {
        json layer;
        for (const char* key : {"Wgi", "Wui", "Whi"})
            layer[key] = matrix(hidden, inputs);
        for (const char* key : {"Wgh", "Wuh", "Whh"})
            layer[key] = matrix(hidden, hidden);
        for (const char* key : {"bg", "bu", "bhi", "bhh"})
            layer[key] = vector(hidden);
        return layer;
    }

private:
    std::mt19937 random;
    std::uniform_real_distribution<float> uniform;
};

// "W" of an output filter with the given taps (tap k weights the sample 1023 - k back).
inline json outFilter(const std::vector<float>& taps)
{
    json row = json::array();
    for (float tap : taps)
        row.push_back(json::array({tap}));
    return {{"W", json::array({row})}};
}

// A schema 1 amp model (not a capture) of a layout other than 6. Its inputs
// are the guitar, then (with more than one) the ripple, then one control
// parameter per further input, named "p1", "p2", ...
inline json schemaOne(int layout, unsigned seed, float scale = 0.3f)
{
    const auto& s = ampKernels::layoutShapes[layout];
    RandomTensors w(seed, scale);
    json layers = json::array();
    for (int l = 0; l < s.layers; ++l)
        layers.push_back(w.gruLayer(l == 0 ? s.inputs : s.hidden, s.hidden));
    json inputs = json::array({"input"});
    json params = json::array();
    for (int i = 1; i < s.inputs; ++i)
    {
        if (i == 1)
            inputs.push_back("ripple");
        else
        {
            // Appended rather than "p" + a temporary, which GCC 12 misreads as overlapping copies.
            std::string name = "p";
            name += std::to_string(i - 1);
            params.push_back(name);
            inputs.push_back(params.back());
        }
    }
    return {{"schemaVersion", 1},
            {"schemaType", "AmpModel"},
            {"inputs", inputs},
            {"params", params},
            {"coefData",
             {{"rnn", {{"type", "gru"}, {"layers", layers}}},
              {"outHead",
               {{"dense", {{"W", w.matrix(s.dense, s.hidden)}, {"b", w.vector(s.dense)}}},
                {"conv", {{"W", json::array({w.matrix(s.taps, s.dense)})}}}}}}}};
}

// A legacy model of layout 5, 6, 8 or 9, with `params` as its parameter names.
inline json legacy(int layout, unsigned seed, float scale = 0.3f,
                   const std::vector<std::string>& params = {"gain", "bass", "middle", "treble", "master"})
{
    const auto& s = ampKernels::layoutShapes[layout];
    RandomTensors w(seed, scale);
    json coefData;
    for (int l = 0; l < s.layers; ++l)
        coefData["gru" + std::to_string(l + 1)] = w.gruLayer(l == 0 ? s.inputs : s.hidden, s.hidden);
    const json dense = {{"W", w.matrix(s.dense, s.hidden)}, {"b", w.vector(s.dense)}};
    if (s.taps == 0)
        coefData["post"] = dense;
    else
    {
        coefData["postProj"] = dense;
        coefData["postConv"] = {{"W", json::array({w.matrix(s.taps, s.dense)})}};
    }
    const char* type = layout == 6   ? "gru_64"
                       : layout == 5 ? "gru_64_conv8x32"
                       : layout == 8 ? "gru_3layer_24_conv8x32"
                                     : "gru_3layer_32_conv8x32";
    return {{"type", type}, {"params", params}, {"gainAdjDb", -3.0}, {"coefData", coefData}};
}

} // namespace testSupport::ampModels
