// gravelume-render: runs a WAV file through the engine as a plug-in host would
// and writes the result as a 32-bit float WAV file. See README.md ("Render
// harness") for the options.
//
// Exit status: 0 rendered; 2 bad input (option, file, preset, library), with
// one line on standard error and no output file; 1 any other failure.

#include "emptyLibrary.h"
#include "hostRun.h"
#include "renderOptions.h"
#include "wavFile.h"

#include "services/store/directoryContentLoader.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

using render::BadInput;

std::shared_ptr<ContentLoader> makeLibrary(const std::optional<std::string>& folder)
{
    if (!folder)
        return std::make_shared<render::EmptyLibrary>();
    try
    {
        return std::make_shared<DirectoryContentLoader>(*folder);
    }
    catch (const std::exception& e)
    {
        throw BadInput("library " + *folder + ": " + e.what());
    }
}

std::string readPreset(const std::string& file)
{
    try
    {
        return readLocalDataText(LocalDataRef{file}).wait();
    }
    catch (const std::exception& e)
    {
        throw BadInput("cannot read preset " + file + ": " + e.what());
    }
}

// Checked before the engine runs, so that a wrong path costs no rendering.
void checkOutputFolder(const std::string& output)
{
    const auto folder = std::filesystem::absolute(output).parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        throw BadInput("cannot write " + output + ": no such folder");
}

// The chain in a prepared instance, as the action dispatcher puts it there:
// the preset's graph, loaded and committed; without a preset, the chain of a
// new preset.
void loadChain(const std::shared_ptr<signalFlow::SignalFlow>& flow,
               const std::optional<std::string>& presetFile, const std::string& presetText)
{
    if (!presetFile)
    {
        flow->resetGraph(true);
        flow->commitGraphChanges(false);
        return;
    }
    try
    {
        PresetLoadSave presets(flow, nullptr);
        presets.loadPreset(presetText);
    }
    catch (const std::exception& e)
    {
        throw BadInput("bad preset " + *presetFile + ": " + e.what());
    }
}

double hostRate(const render::RenderOptions& options, const render::AudioData& input)
{
    if (options.rate)
        return *options.rate;
    // A WAV header holds a whole number of hertz; the engine takes any rate the
    // command line could have given.
    if (!(input.sampleRate >= 1.0 && input.sampleRate <= render::maxHostRate))
        throw BadInput(options.input + " has an unusable sample rate; give --rate");
    return std::round(input.sampleRate);
}

int run(const std::vector<std::string>& arguments)
{
    render::RenderOptions options;
    try
    {
        options = render::parseRenderOptions(arguments);
    }
    catch (const BadInput& e)
    {
        throw BadInput(std::string(e.what()) + " (" + render::usage + ")");
    }
    const render::AudioData input = render::readWavFile(options.input);
    if (input.numFrames() * static_cast<std::size_t>(options.outputChannels) > render::maxSamplesInMemory)
        throw BadInput(options.input + " is too long for " + std::to_string(options.outputChannels) +
                       " output channels");
    const render::HostSettings host{hostRate(options, input), options.blockSize, options.outputChannels};

    const std::string presetText = options.preset ? readPreset(*options.preset) : std::string();
    checkOutputFolder(options.output);

    // Plug-in flavour: the Input block starts in stereo.
    auto flow = std::make_shared<signalFlow::SignalFlow>(makeLibrary(options.library), false);
    render::prepareAsHost(*flow, static_cast<int>(input.channels.size()), host);
    loadChain(flow, options.preset, presetText);

    const render::HostRunResult result = render::processAsHost(*flow, input, host);
    render::writeFloatWavFile(options.output, host.sampleRate, result.output);

    const double audioSeconds = static_cast<double>(input.numFrames()) / host.sampleRate;
    char summary[160];
    std::snprintf(summary, sizeof(summary), "rendered %.3f s of audio in %.3f s (%.1f x real time)",
                  audioSeconds, result.processSeconds,
                  result.processSeconds > 0.0 ? audioSeconds / result.processSeconds : 0.0);
    std::cerr << summary << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    }
    catch (const BadInput& e)
    {
        std::cerr << "gravelume-render: " << e.what() << std::endl;
        return 2;
    }
    catch (const std::exception& e)
    {
        std::cerr << "gravelume-render: failed: " << e.what() << std::endl;
        return 1;
    }
}
