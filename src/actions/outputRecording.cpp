/*
 * Starts and stops a recording of the output and files the finished one. The start action builds
 * the whole chain: when the signal flow delivers the temporary recording, the continuation fetches
 * the places, claims a free name, moves the recording there and reveals it. The stop action only
 * signals the end, and the saving still happens in the chain that the start built. A failed save
 * fails that chain, while a failed reveal is merely logged.
 */
#include "actions/outputRecording.h"

#include "core/logging.h"
#include "core/privateFiles.h"
#include "core/tempFiles.h"
#include "services/services.h"
#include "services/signalFlow/signalFlow.h"

#include <juce_core/juce_core.h>

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace actions
{
namespace
{
const char* const recordingsFolderName = "Gravelume Recordings";
const char* const defaultRecordingName = "Output Recording";
// Past this many taken names something is wrong with the folder, not busy.
constexpr int maxCandidates = 10000;

// Guards placesForTests, which a test may set while a recording is being saved on another thread.
std::mutex placesLock;
std::optional<RecordingPlaces> placesForTests;

std::filesystem::path specialFolder(juce::File::SpecialLocationType type)
{
    return std::filesystem::path(juce::File::getSpecialLocation(type).getFullPathName().toStdString());
}

// Claims the first free candidate by creating it, empty and exclusively: a
// name that exists in any form (file, folder, link) or that another instance
// claims first is passed over, so no recording ever replaces another.
std::filesystem::path claimFreeName(const std::filesystem::path& folder, const std::string& base)
{
    for (int n = 1; n <= maxCandidates; ++n)
    {
        // The first candidate has no number and counting goes on from 2: "Take.wav", "Take 2.wav",
        // up to "Take 10000.wav".
        const std::string fileName = n == 1 ? base + ".wav" : base + " " + std::to_string(n) + ".wav";
        const std::filesystem::path candidate = folder / fileName;
        try
        {
            // The empty file has to outlast this object, since it holds the name until the
            // recording is moved onto it.
            qdx::core::ExclusiveFile claim(candidate.string());
            claim.keep();
            return candidate;
        }
        catch (const std::system_error& error)
        {
            // Only a taken name leads to the next number. Any other error, such as a missing
            // permission, would most likely meet every candidate, so it ends the search at once.
            if (error.code() != std::errc::file_exists)
                throw;
        }
    }
    throw std::runtime_error("no free name for \"" + base + ".wav\" in " + folder.string());
}
} // namespace

RecordingPlaces systemRecordingPlaces()
{
    // The functions are matched to the fields by position. The first two have the same type, so
    // swapping them would still compile but would prefer the home folder.
    return {[] { return specialFolder(juce::File::userDesktopDirectory); },
            [] { return specialFolder(juce::File::userHomeDirectory); },
            [](const std::filesystem::path& file)
            { juce::File(juce::String::fromUTF8(file.string().c_str())).revealToUser(); }};
}

RecordingPlaces recordingPlaces()
{
    std::lock_guard lock(placesLock);
    // Returns a copy, so the caller runs the functions without holding the lock.
    return placesForTests ? *placesForTests : systemRecordingPlaces();
}

void setRecordingPlacesForTests(std::optional<RecordingPlaces> places)
{
    std::lock_guard lock(placesLock);
    placesForTests = std::move(places);
}

std::string legalRecordingName(const std::string& name)
{
    const juce::String legal = juce::File::createLegalFileName(juce::String::fromUTF8(name.c_str()));
    // Blanks and dots are removed for this test only: "..." becomes the default name, whereas "Mix
    // v1.2" keeps its dot.
    if (legal.removeCharacters(" .").isEmpty())
        return defaultRecordingName;
    return legal.toStdString();
}

std::filesystem::path saveRecording(LocalDataTempRef& recording, const std::string& name,
                                    const RecordingPlaces& places)
{
    // Copied before the move, which empties recording; the error message below needs the path.
    const std::string kept = recording.path;
    std::filesystem::path folder;
    try
    {
        // A function that is not set counts as an unknown folder, since calling an empty
        // std::function would throw.
        std::filesystem::path base = places.desktopFolder ? places.desktopFolder() : std::filesystem::path();
        // Never the root of the file system: that is where a relative or
        // empty path would put the folder.
        if (base.empty() || !base.is_absolute())
            base = places.homeFolder ? places.homeFolder() : std::filesystem::path();
        if (base.empty() || !base.is_absolute())
            throw std::runtime_error("neither a desktop nor a home folder is known");
        folder = base / recordingsFolderName;
        std::filesystem::create_directories(folder);
        const std::filesystem::path claimed = claimFreeName(folder, legalRecordingName(name));
        try
        {
            qdx::core::moveTempFileIntoPlace(recording, claimed.string());
        }
        catch (...)
        {
            // The error_code overload does not throw on a failed removal, so the move's own error
            // is the one passed on. Without the removal an empty file would keep the name taken.
            std::error_code ignored;
            std::filesystem::remove(claimed, ignored);
            throw;
        }
        return claimed;
    }
    catch (const std::exception& error)
    {
        // An empty folder means the failure came before a place was chosen, so the message names
        // none.
        const std::string where = folder.empty() ? std::string() : " in " + folder.string();
        throw std::runtime_error("The recording could not be saved" + where + " (" + error.what() +
                                 "). It is kept at " + kept);
    }
}

future::detail::Future<void> Branch<appActions::StartRecordOutput>::run(ActionContext& context,
                                                                        const appActions::StartRecordOutput& record)
{
    std::shared_ptr<EditorLink> link = context.link();
    return context.instance().signalFlow->startRecordOutput(record.maxSeconds)
        .then(
            [link, name = record.name](LocalDataTempRef recording)
            {
                // Fetched once, so that saving and revealing use the same places.
                const RecordingPlaces places = recordingPlaces();
                const std::filesystem::path saved = saveRecording(recording, name, places);
                // The recording is already saved here. An exception let out would report the
                // action as failed and skip the render below.
                try
                {
                    if (places.reveal)
                        places.reveal(saved);
                }
                catch (const std::exception& error)
                {
                    LOG_WARNING("Could not show the recording " << saved.string() << ": " << error.what());
                }
                link->requestRender();
            });
}

void Branch<appActions::StopRecordOutput>::run(ActionContext& context, const appActions::StopRecordOutput&)
{
    context.instance().signalFlow->stopRecordOutput();
}

} // namespace actions
