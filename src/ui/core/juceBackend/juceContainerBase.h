#pragma once

// The JUCE side of every native that only groups children: transparent to the
// mouse itself, while its children take clicks. A click on an empty part of a
// container reaches whatever lies below; a click on a child reaches the child.

#include <juce_gui_basics/juce_gui_basics.h>

namespace ui::juceBackend
{

class JuceContainerBase : public juce::Component
{
public:
    JuceContainerBase() { setInterceptsMouseClicks(false, true); }
};

} // namespace ui::juceBackend
