#pragma once

// The standalone program's application object. It opens the settings file,
// creates the audio device manager, the processor, the holder that connects
// them, the editor and its window, and tears them down in an order that
// saves the processor state, the device setup, the window bounds and the
// input mute ("settings.xml" in the data folder).
//
// It is also the standalone side of the editor's host (standalone/standaloneHost.h):
// the window, the quit request, the audio settings, the input mute and the
// device name.
//
// SIGTERM (a desktop logging out) and SIGINT lead to the ordinary quit on the
// message thread, without the editor's confirmation: nobody may be there to
// answer, and the run's settings are saved as on any quit.
//
// Everything here runs on the message thread.

#include "standalone/host/gravelumeStandaloneWindow.h"
#include "standalone/host/standalonePluginHolder.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class GravelumePluginProcessor;

class GravelumeStandaloneApp : public juce::JUCEApplication
{
public:
    using ProcessorFactory = std::function<std::unique_ptr<GravelumePluginProcessor>()>;

    // What a test changes; the program uses the defaults.
    struct Options
    {
        // Makes the processor (the default: a GravelumePluginProcessor).
        ProcessorFactory makeProcessor;
        // Stops the message loop (the default: JUCE's quit).
        std::function<void()> stopMessageLoop;
        // Run on the new device manager before anything uses it (the
        // default: nothing, JUCE's device types).
        std::function<void(juce::AudioDeviceManager&)> setUpDeviceManager;
        // Handle SIGTERM and SIGINT (restored at shutdown).
        bool handleSignals = true;
    };

    GravelumeStandaloneApp();
    explicit GravelumeStandaloneApp(Options options);
    ~GravelumeStandaloneApp() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    // The window's close request, RequestQuit and the operating system end
    // here: the editor may ask first, then quitApplication follows.
    void systemRequestedQuit() override;
    // Dismisses the modal components from the bottom up and quits, or, when
    // there were some, asks again 100 ms later so that they can close first.
    void quitApplication();

    // "Gravelume v<version> (<7-digit revision>)".
    static juce::String windowTitle();
    // settings.xml in the data folder.
    static juce::File settingsFile();
    // Opens the settings with the program's options. Only a regular file of
    // sane size is read: anything else (a folder, a FIFO, which would block
    // the read for ever, a device) gives defaults that are never saved, with
    // one WARNING naming the file; an unreadable or malformed file gives
    // defaults with one WARNING and is replaced at shutdown. Saves write a
    // temporary file and rename it over the old one.
    static std::unique_ptr<juce::PropertiesFile> openSettings(const juce::File& file);

    // The process-wide input mute and the device manager that the editor's
    // host and the processor read; the device manager is null outside a run.
    static bool isInputMuted();
    static juce::AudioDeviceManager* currentDeviceManager();

    juce::PropertiesFile* getSettings() const { return settings.get(); }
    juce::AudioDeviceManager* getDeviceManager() const { return deviceManager.get(); }
    GravelumeStandaloneWindow* getWindow() const { return window.get(); }
    StandalonePluginHolder* getHolder() const { return holder.get(); }
    GravelumePluginProcessor* getProcessor() const { return processor.get(); }
    juce::AudioProcessorEditor* getEditor() const { return editor.get(); }

private:
    class SignalWatch;

    void reportStartupFailure(const juce::String& message);
    // Where the editor's confirmation plugs in: it runs `quit` at once, or
    // after the user agreed.
    void askEditorBeforeQuitting(std::function<void()> quit);

    Options options;

    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<juce::AudioDeviceManager> deviceManager;
    std::unique_ptr<GravelumeStandaloneWindow> window;
    std::unique_ptr<StandalonePluginHolder> holder;
    std::unique_ptr<GravelumePluginProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    std::unique_ptr<SignalWatch> signalWatch;
    // Set by a signal: the quit goes on without asking anybody.
    bool quittingWithoutAsking = false;
    // Lets the delayed quit request find out that this object is gone.
    std::shared_ptr<GravelumeStandaloneApp*> self;

    JUCE_DECLARE_NON_COPYABLE(GravelumeStandaloneApp)
};
