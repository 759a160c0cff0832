#pragma once

// What the editor uses of the program that hosts it when it runs as the
// standalone program: its window, its quit request, its audio settings and
// device, and the process-wide input-mute setting. The plug-ins install no
// host: there the editor has no window of its own to drive and the device is
// "Unknown".
//
// The standalone program installs its host once at start-up (before any
// editor exists) and keeps it for the life of the process; tests install a
// fake and remove it again. Everything here is called on the message thread
// except isStandalone and getAudioDeviceName, which any thread may ask.

#include <functional>
#include <string>

namespace juce
{
class Component;
class ResizableWindow;
} // namespace juce

class StandaloneHost
{
public:
    virtual ~StandaloneHost() = default;

    // The top-level window that shows `editor`; null while it has none.
    virtual juce::ResizableWindow* hostWindowOf(juce::Component& editor) = 0;
    // Asks the application to quit (closes modal components, posts the quit message).
    virtual void requestQuit() = 0;
    // Opens the audio settings dialog when the device manager exists.
    virtual void showAudioSettings() = 0;

    // The process-wide input-mute setting.
    virtual bool isInputMuted() = 0;
    virtual void setInputMuted(bool muted) = 0;
    // Called after every change of the setting (from the settings dialog,
    // setInputMuted or a device change). An empty callable removes it.
    virtual void setInputMuteChanged(std::function<void()> onChange) = 0;

    // The open audio device's name, "Unknown" when none is open.
    virtual std::string getAudioDeviceName() = 0;
};

namespace standalone
{
// Installs (or with null removes) the process's host. Not owned.
void installHost(StandaloneHost* host);
// The installed host, null in the plug-ins.
StandaloneHost* host();
bool isStandalone();
// The host's device name; "Unknown" without a host.
std::string getAudioDeviceName();
} // namespace standalone
