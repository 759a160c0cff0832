// Compiled into the standalone program only: the editor's host over JUCE's
// stock standalone wrapper (its StandalonePluginHolder and window), installed
// when the program starts.

#include "standalone/standaloneHost.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace
{
class WrapperHost final : public StandaloneHost, private juce::Value::Listener
{
public:
    juce::ResizableWindow* hostWindowOf(juce::Component& editor) override
    {
        return dynamic_cast<juce::ResizableWindow*>(editor.getTopLevelComponent());
    }

    void requestQuit() override { juce::JUCEApplicationBase::quit(); }

    void showAudioSettings() override
    {
        if (auto* holder = juce::StandalonePluginHolder::getInstance())
            holder->showAudioSettingsDialog();
    }

    bool isInputMuted() override
    {
        auto* holder = juce::StandalonePluginHolder::getInstance();
        return holder == nullptr || static_cast<bool>(holder->getMuteInputValue().getValue());
    }

    void setInputMuted(bool muted) override
    {
        // The dialog's switch refers to this value, so it follows; the
        // listener below passes the change on.
        if (auto* holder = juce::StandalonePluginHolder::getInstance())
            holder->getMuteInputValue().setValue(muted);
    }

    void setInputMuteChanged(std::function<void()> onChange) override
    {
        callback = std::move(onChange);
        if (!callback)
        {
            // Removed before the holder goes: the editor closes first.
            if (listenedTo != nullptr)
                listenedTo->removeListener(this);
            listenedTo = nullptr;
            return;
        }
        if (listenedTo != nullptr)
            return;
        if (auto* holder = juce::StandalonePluginHolder::getInstance())
        {
            listenedTo = &holder->getMuteInputValue();
            listenedTo->addListener(this);
        }
    }

    std::string getAudioDeviceName() override
    {
        auto* holder = juce::StandalonePluginHolder::getInstance();
        juce::AudioIODevice* device = holder != nullptr ? holder->deviceManager.getCurrentAudioDevice() : nullptr;
        return device != nullptr ? device->getName().toStdString() : std::string("Unknown");
    }

private:
    void valueChanged(juce::Value&) override
    {
        if (callback)
            callback();
    }

    std::function<void()> callback;
    juce::Value* listenedTo = nullptr;
};

const bool installed = []
{
    // Lives as long as the process: the wrapper may ask it until the end.
    static WrapperHost host;
    standalone::installHost(&host);
    return true;
}();
} // namespace
