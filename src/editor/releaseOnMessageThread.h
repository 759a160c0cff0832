#pragma once

// Shared ownership that ends on the message thread. A chain of futures runs
// its continuations on the workers of the services it calls, and whatever a
// continuation captured is released there; when that is the last reference
// to the service container, the services would be torn down on one of their
// own workers, which cannot stop itself. A pointer made here holds its own
// reference to the object, and when the last copy of it goes on another
// thread that reference is handed to the message thread to be released.

#include <juce_events/juce_events.h>

#include <memory>
#include <utility>

template <typename T> std::shared_ptr<T> releasedOnMessageThread(std::shared_ptr<T> shared)
{
    T* object = shared.get();
    return std::shared_ptr<T>(object,
                              [held = std::move(shared)](T*) mutable
                              {
                                  if (held == nullptr || juce::MessageManager::existsAndIsCurrentThread())
                                      return; // released right here, with the deleter
                                  // Without a message loop (the process is ending) the message is
                                  // dropped here, and with it the reference.
                                  juce::MessageManager::callAsync([last = std::move(held)]() mutable
                                                                  { last.reset(); });
                              });
}
