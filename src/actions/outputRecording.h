#pragma once

// Recording what the program plays to a WAV file the user keeps. The signal
// flow records the chain's output into a private temporary file; when the
// recording ends it is moved into "Gravelume Recordings" on the user's
// desktop under the first free name and shown in the file manager.
//
// A recording is never lost or replaced on the way: the name is claimed by
// creating it exclusively (another instance finishing at the same moment
// takes the next name), the move never leaves a partial file, and when any
// step fails the recording stays in its temporary file, whose place the
// error names, and nothing is shown.

#include "actions/actionContext.h"
#include "actions/actionDispatcher.h"
#include "core/future.h"
#include "core/localData.h"
#include "ui/appActions/appActions.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace actions
{

// Where recordings go and how a saved one is shown; the system's by default.
struct RecordingPlaces
{
    // The user's desktop folder; empty when it cannot be determined.
    std::function<std::filesystem::path()> desktopFolder;
    // The user's home folder, used when there is no desktop folder.
    std::function<std::filesystem::path()> homeFolder;
    // Shows the file in the file manager (its folder, the file selected).
    std::function<void(const std::filesystem::path&)> reveal;
};

// The desktop and home folders as JUCE finds them (on Linux the XDG user
// folders) and JUCE's reveal.
RecordingPlaces systemRecordingPlaces();

// The places the saving step uses: the system's, or what a test installed.
RecordingPlaces recordingPlaces();
// Tests: replaces the places for the recordings saved meanwhile; nullopt
// restores the system's.
void setRecordingPlacesForTests(std::optional<RecordingPlaces> places);

// The file name's base: the name without the characters that some file
// systems refuse (" # @ , ; : < > * ^ | ? \ /), at most 128 characters.
// A name with nothing left but blanks and dots (it would give a hidden or
// nameless file) becomes "Output Recording".
std::string legalRecordingName(const std::string& name);

// Moves the finished recording into <folder>/Gravelume Recordings under the
// first of "<legal name>.wav", "<legal name> 2.wav", ... at which nothing
// exists, where folder is the desktop folder or, without one, the home
// folder. Returns the saved file's path; recording is then empty. Throws
// std::runtime_error naming the temporary file when the recording cannot be
// saved; the temporary file stays then.
std::filesystem::path saveRecording(LocalDataTempRef& recording, const std::string& name,
                                    const RecordingPlaces& places);

// Starts the recording (at most maxSeconds, above 0); when it ends, by
// StopRecordOutput or at its limit, saves it, shows it and asks for a render
// so that the record button leaves its recording state.
template <> struct Branch<appActions::StartRecordOutput>
{
    static future::detail::Future<void> run(ActionContext& context, const appActions::StartRecordOutput& record);
};

// Ends a running recording; the signal flow's next periodic update finishes
// it. Nothing without one.
template <> struct Branch<appActions::StopRecordOutput>
{
    static void run(ActionContext& context, const appActions::StopRecordOutput& record);
};

} // namespace actions
