// Compiled into the standalone program only: tells the processor where JUCE's
// stock standalone wrapper keeps its audio device manager, so that the
// processor can name its channels after the open device's.
//
// The wrapper's holder is reachable only once its window holds it, which is
// after the holder's first preparation: that first preparation, made while
// the wrapper is still being built, gets the numbered names; every later one
// (a device or rate change in the settings) gets the device's.

#include "gravelumePluginProcessor.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace
{
juce::AudioDeviceManager* wrapperDeviceManager()
{
    auto* holder = juce::StandalonePluginHolder::getInstance();
    return holder != nullptr ? &holder->deviceManager : nullptr;
}

const bool published = []
{
    GravelumePluginProcessor::setStandaloneDeviceManagerSource(&wrapperDeviceManager);
    return true;
}();
} // namespace
