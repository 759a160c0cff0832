// gravelume-render: runs a WAV file through the engine as a plug-in host would
// and writes the result as a 32-bit float WAV file. See README.md ("Render
// harness") for the options.
//
// Exit status: 0 rendered; 2 bad input (option, file, state, preset, library,
// output name), with exactly one line on standard error and no output file touched;
// 1 rendered, but library blocks played as gain blocks for want of a library
// (one line names them), or any other failure. Everything the user named is checked before the
// engine renders anything.

#include "common/emptyLibrary.h"
#include "common/harnessFiles.h"
#include "common/heldStandardError.h"
#include "common/progressLine.h"
#include "common/wavFile.h"
#include "hostRun.h"
#include "renderOptions.h"
#include "renderStream.h"

#include "common/directoryContentLoader.h"
#include "core/logging.h"
#include "services/signalFlow/preset.h"
#include "services/signalFlow/signalFlow.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using render::BadInput;

std::shared_ptr<ContentLoader> makeLibrary(const std::optional<std::string>& folder)
{
    try
    {
        return std::make_shared<DirectoryContentLoader>(*folder);
    }
    catch (const std::exception& e)
    {
        throw BadInput("library " + *folder + ": " + e.what());
    }
}

std::string readDocument(const std::string& file)
{
    return render::InputFile(file).readAll(maxLocalDataTextBytes);
}

// The state a host keeps with its project, parsed before the engine starts:
// a file that is not JSON costs no rendering.
nlohmann::json parseState(const std::string& file)
{
    try
    {
        return nlohmann::json::parse(readDocument(file));
    }
    catch (const nlohmann::json::exception& e)
    {
        throw BadInput("bad state " + file + ": " + e.what());
    }
}

// The chain in a prepared instance: the saved instance state, restored as a
// host restores a project into the running plug-in; then the preset, loaded and
// committed as the action dispatcher loads one. Without either, the chain of a
// new preset.
void loadChain(const std::shared_ptr<signalFlow::SignalFlow>& flow, const render::RenderOptions& options,
               const std::optional<nlohmann::json>& state, const std::string& presetText)
{
    PresetLoadSave presets(flow, nullptr);
    if (state)
    {
        try
        {
            presets.loadState(*state).wait();
        }
        catch (const std::exception& e)
        {
            throw BadInput("bad state " + *options.state + ": " + e.what());
        }
    }
    if (options.preset)
    {
        try
        {
            presets.loadPreset(presetText).wait();
        }
        catch (const std::exception& e)
        {
            throw BadInput("bad preset " + *options.preset + ": " + e.what());
        }
    }
    else if (!state)
    {
        flow->resetGraph(true);
        flow->commitGraphChanges(false);
    }
}

double hostRate(const render::RenderOptions& options, const render::WavReader& input)
{
    if (options.rate)
        return *options.rate;
    // A WAV header holds a whole number of hertz; the engine takes any rate the
    // command line could have given.
    if (!(input.sampleRate() >= 1.0 && input.sampleRate() <= render::maxHostRate))
        throw BadInput(options.input + " has an unusable sample rate; give --rate");
    return std::round(input.sampleRate());
}

// The problem line of a render whose library blocks played as gain blocks
// for want of a library.
std::string missingLibraryProblem(const std::vector<std::string>& revisions)
{
    const bool one = revisions.size() == 1;
    std::string line = std::to_string(revisions.size()) + (one ? " library block was" : " library blocks were") +
                       " not found and played as 0 dB gain blocks (" + (one ? "revision " : "revisions ");
    for (std::size_t i = 0; i < revisions.size(); ++i)
        line += (i == 0 ? "" : ", ") + revisions[i];
    return line + "): give the folder of their library with --library DIR";
}

// Renders and returns the summary line, with a problem when the chain did not
// play as asked.
render::ToolOutcome run(const std::vector<std::string>& arguments, int terminal)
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

    // Every input and the output name first: a mistake costs no rendering.
    render::WavReader input(options.input);
    const render::HostSettings host{hostRate(options, input), options.blockSize, options.outputChannels};
    render::StreamSettings stream{host, render::hostInputMap(input.numChannels(), host, options.inputMap), {}, {}};
    if (options.tailSeconds)
        stream.tailFrames = static_cast<std::uint64_t>(std::llround(*options.tailSeconds * host.sampleRate));
    if (render::maxRenderFrames(input.numFrames(), stream) > render::FloatWavWriter::maxFrames(host.outputChannels))
        throw BadInput(options.input + " is too long for a WAV file of " + std::to_string(options.outputChannels) +
                       " output channels");
    const std::optional<nlohmann::json> state =
        options.state ? std::optional(parseState(*options.state)) : std::nullopt;
    const std::string presetText = options.preset ? readDocument(*options.preset) : std::string();
    const auto emptyLibrary = options.library ? nullptr : std::make_shared<render::EmptyLibrary>();
    std::shared_ptr<ContentLoader> library =
        emptyLibrary ? std::shared_ptr<ContentLoader>(emptyLibrary) : makeLibrary(options.library);
    std::vector<render::OutputFile::ReadFile> reads = {{"input", options.input}};
    if (options.state)
        reads.push_back({"state", *options.state});
    if (options.preset)
        reads.push_back({"preset", *options.preset});
    render::OutputFile output(options.output, reads);

    // Plug-in flavour: the Input block starts in stereo. At a rate the engine
    // does not convert it would run its models at the file's rate and change
    // their sound: the harness converts instead, and the engine runs at its own.
    auto flow = std::make_shared<signalFlow::SignalFlow>(std::move(library), false);
    render::HostSettings engineHost = host;
    if (!render::engineConvertsRate(host.sampleRate))
    {
        stream.engineRate = engineHost.sampleRate = 48000.0;
        LOG_INFO("The engine does not convert " << host.sampleRate << " Hz: the harness converts the input to "
                                                 << engineHost.sampleRate << " Hz and the output back with libsoxr");
    }
    render::prepareAsHost(*flow, input.numChannels(), engineHost);
    loadChain(flow, options, state, presetText);

    render::FloatWavWriter writer(output, host.sampleRate, host.outputChannels);
    render::StreamResult result;
    {
        render::ProgressLine progress(terminal, static_cast<double>(input.numFrames()) / host.sampleRate);
        result = render::renderStream(*flow, input, writer, stream, progress);
    }
    // What the audio thread noted (silenced samples, a failing block) is
    // logged by the meter read, as the editor's timer would.
    flow->getMeterAndTunerValues();

    writer.finish();
    output.commit();

    const double audioSeconds = static_cast<double>(result.frames) / host.sampleRate;
    char summary[160];
    std::snprintf(summary, sizeof(summary), "rendered %.3f s of audio in %.3f s (%.1f x real time)",
                  audioSeconds, result.processSeconds,
                  result.processSeconds > 0.0 ? audioSeconds / result.processSeconds : 0.0);
    render::ToolOutcome outcome{summary, {}, {}};
    if (emptyLibrary && !emptyLibrary->missingRevisions().empty())
    {
        outcome.problem = missingLibraryProblem(emptyLibrary->missingRevisions());
        outcome.dropLine = [emptyLibrary](const std::string& line)
        { return emptyLibrary->isLineAboutAMissingRevision(line); };
    }
    return outcome;
}

} // namespace

int main(int argc, char** argv)
{
    return render::runTool("gravelume-render", render::help, run, argc, argv);
}
