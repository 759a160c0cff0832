// gravelume-model: runs a NAM model document on the first channel of a WAV
// file exactly as the NAM block calls the model (one process and endBlock per
// piece of each block), with input and output gain 1, and writes the result
// as a mono 32-bit float WAV file of the same length and rate. See README.md
// ("Model runner").
//
// Exit status: 0 done; 2 bad input (option, file, model document, output
// name), with exactly one line on standard error and no output file touched;
// 1 the model gave NaN or infinite samples (written as 0, one line says how
// many), or any other failure. Files are opened as gravelume-render opens them.

#include "modelOptions.h"

#include "common/harnessFiles.h"
#include "common/heldStandardError.h"
#include "common/progressLine.h"
#include "common/toolOptions.h"
#include "common/wavFile.h"

#include "dsp/nam/activations.h"
#include "dsp/nam/modelLoader.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

using render::BadInput;

// The document within the loader's bounds, built as the NAM block builds its model.
std::unique_ptr<NAMCore::DSP> loadModel(const std::string& path)
{
    const std::string text = render::InputFile(path).readAll(NAMCore::maxDocumentBytes);
    try
    {
        return NAMCore::loadModelDocument(text);
    }
    catch (const std::exception& e)
    {
        throw BadInput("bad model " + path + ": " + e.what());
    }
}

// Runs the model and returns the summary line.
render::ToolOutcome run(const std::vector<std::string>& arguments, int terminal)
{
    model::ModelOptions options;
    try
    {
        options = model::parseModelOptions(arguments);
    }
    catch (const BadInput& e)
    {
        throw BadInput(std::string(e.what()) + " (" + model::usage + ")");
    }
    // Everything the user named first: a mistake costs no model building.
    render::WavReader input(options.input);
    render::OutputFile output(options.output, {{"model", options.model}, {"input", options.input}});
    // Before the model is built: its "Tanh" layers capture the function when they are made.
    if (options.fastTanh)
        NAMCore::activations::Activation::enableFastTanh();
    const auto model = loadModel(options.model);
    model->setNormaliseLoudness(options.normalise);

    const std::uint64_t frames = input.numFrames();
    const int prepared = std::min(static_cast<int>(options.blockSize), model->getMaxBlockFrames());
    model->prepare(prepared);
    const std::unordered_map<std::string, double> noParams;

    // The file a few host blocks at a time: any length runs in the same memory.
    const std::size_t block = options.blockSize;
    const std::size_t chunk = block * std::max<std::size_t>(1, 8192 / block);
    std::vector<std::vector<float>> samples(static_cast<std::size_t>(input.numChannels()), std::vector<float>(chunk));
    std::vector<float*> samplePointers;
    for (auto& channel : samples)
        samplePointers.push_back(channel.data());
    std::vector<float> result(chunk);
    const float* resultPointer = result.data();
    render::FloatWavWriter writer(output, input.sampleRate(), 1);
    std::size_t nonFinite = 0;
    double seconds = 0.0;
    {
        render::ProgressLine progress(terminal, static_cast<double>(frames) / input.sampleRate());
        juce::ScopedNoDenormals noDenormals;
        for (std::uint64_t position = 0; position < frames;)
        {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, frames - position));
            input.read(samplePointers.data(), n);
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t at = 0; at < n; at += block)
                NAMCore::processInPieces(*model, samples.front().data() + at, result.data() + at,
                                         static_cast<int>(std::min(block, n - at)), prepared, 1.0, 1.0, noParams);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A file of only finite samples, as the engine gives a host; that
            // there were others is the run's problem line.
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isfinite(result[i]))
                    result[i] = 0.0f, ++nonFinite;
            writer.write(&resultPointer, n);
            position += n;
            progress.update(static_cast<double>(position) / input.sampleRate());
        }
    }
    writer.finish();
    output.commit();

    // The summary line of gravelume-render.
    const double audioSeconds = static_cast<double>(frames) / input.sampleRate();
    char summary[160];
    std::snprintf(summary, sizeof(summary), "rendered %.3f s of audio in %.3f s (%.1f x real time)", audioSeconds,
                  seconds, seconds > 0.0 ? audioSeconds / seconds : 0.0);
    render::ToolOutcome outcome{summary, {}, {}};
    if (nonFinite > 0)
        outcome.problem = std::to_string(nonFinite) + " output samples were NaN or infinite (written as 0)";
    return outcome;
}

} // namespace

int main(int argc, char** argv)
{
    // Lines logged meanwhile (the instruction set the kernels use) are passed
    // on after a run, and dropped after bad input, which reports one line.
    return render::runTool("gravelume-model", model::help, run, argc, argv);
}
