#pragma once

// An arbitrary value inside a juce::var: JUCE's drag-and-drop carries its drag
// description as a var, and a drag carries the framework's own drag data. The
// wrapper is reference counted through its JUCE base and destroyed with its
// last var.

#include <juce_core/juce_core.h>

#include <any>
#include <utility>

namespace ui::juceBackend
{

class VarAnyWrapper : public juce::ReferenceCountedObject
{
public:
    explicit VarAnyWrapper(std::any held) : value(std::move(held)) {}

    std::any value;
};

} // namespace ui::juceBackend
