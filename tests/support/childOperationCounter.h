#pragma once

// Counts JUCE child additions and removals on every component it watches: a
// re-render that should leave the JUCE hierarchy alone shows 0 of both.

#include <juce_gui_basics/juce_gui_basics.h>

#include <unordered_map>

namespace testSupport
{

class ChildOperationCounter : public juce::ComponentListener
{
public:
    ChildOperationCounter() = default;
    ChildOperationCounter(const ChildOperationCounter&) = delete;
    ChildOperationCounter& operator=(const ChildOperationCounter&) = delete;
    ~ChildOperationCounter() override
    {
        for (const auto& [component, count] : watched)
            component->removeComponentListener(this);
    }

    void watch(juce::Component& component)
    {
        if (watched.try_emplace(&component, component.getNumChildComponents()).second)
            component.addComponentListener(this);
    }

    // The component and everything below it, as it stands now.
    void watchTree(juce::Component& component)
    {
        watch(component);
        for (juce::Component* child : component.getChildren())
            watchTree(*child);
    }

    int total() const { return additions + removals; }
    void reset() { additions = removals = 0; }

    int additions = 0;
    int removals = 0;

private:
    // JUCE reports each addition and removal separately.
    void componentChildrenChanged(juce::Component& component) override
    {
        int& known = watched[&component];
        const int now = component.getNumChildComponents();
        if (now > known)
            additions += now - known;
        else
            removals += known - now;
        known = now;
    }

    void componentBeingDeleted(juce::Component& component) override
    {
        component.removeComponentListener(this);
        watched.erase(&component);
    }

    std::unordered_map<juce::Component*, int> watched;
};

} // namespace testSupport
