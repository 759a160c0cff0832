#pragma once

// The JUCE component tree as text, one line per component in child order:
// class, name (where set), bounds and visibility. Two renders that should give
// the same screen give the same dump.

#include "ui/core/component/typeName.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace testSupport
{

inline void dumpJuceTree(const juce::Component& component, std::string& out, int depth = 0)
{
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += readableTypeName(typeid(component));
    if (component.getName().isNotEmpty())
        out += " \"" + component.getName().toStdString() + "\"";
    out += " " + component.getBounds().toString().toStdString();
    if (!component.isVisible())
        out += " hidden";
    out += "\n";
    for (const juce::Component* child : component.getChildren())
        dumpJuceTree(*child, out, depth + 1);
}

inline std::string dumpJuceTree(const juce::Component& component)
{
    std::string out;
    dumpJuceTree(component, out);
    return out;
}

} // namespace testSupport
