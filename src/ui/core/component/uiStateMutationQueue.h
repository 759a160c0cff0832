#pragma once

// The queue between a composite's state-mutation actions and the tree. An
// action hands over the composite's key path, the pure mutation, the state
// type and the event's arguments; the queue copies them and asks its owner,
// once while an apply is pending, to apply the queue soon on the message
// thread. Applying runs each mutation against the state held at its path and
// stores the result there, which re-renders that composite; the owner renders
// its top-level description once afterwards.
//
// The editor owns one with its root; the queue must outlive every context
// that carries its dispatch function. Dispatching may happen on any thread;
// applying happens on the message thread.

#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/nativeComponent.h"
#include "ui/core/component/typeErasedFunction.h"

#include <functional>
#include <mutex>
#include <typeinfo>
#include <vector>

class UIStateMutationQueue
{
public:
    // postApply asks for one later call of applyPending on the message thread
    // (the editor posts an asynchronous update).
    explicit UIStateMutationQueue(std::function<void()> postApply);
    UIStateMutationQueue(const UIStateMutationQueue&) = delete;
    UIStateMutationQueue& operator=(const UIStateMutationQueue&) = delete;

    // The function to install as the root context's dispatchUIStateMutation.
    ComponentContext::StateMutationDispatch dispatchFunction();

    // Copies the four values into the queue and posts one apply unless one is
    // pending already. Never runs the mutation.
    void dispatch(const std::vector<ComponentKey>& path, const TypeErasedFunction& mutation,
                  const std::type_info& stateType, const std::vector<ComparableAny>& args);

    // Applies every queued mutation, in order, to the tree under root (asked
    // by path from index 0):
    // - no state at the path (the composite is gone): nothing, no log line;
    // - a state of another type: the WARNING "State type mismatch in
    //   dispatchUIStateMutation", nothing changed;
    // - otherwise the mutation's result (the current state first, then the
    //   arguments) is stored at the path, which re-renders that composite;
    //   when nothing takes it, the ERROR "Failed to set state after mutation".
    // An exception from one mutation or its re-render is logged as an ERROR
    // and the others still run. True when any mutation reached the store
    // step: the owner's top-level render is due.
    bool applyPending(NativeComponent& root);

private:
    struct Pending
    {
        std::vector<ComponentKey> path;
        TypeErasedFunction mutation;
        const std::type_info* stateType;
        std::vector<ComparableAny> args;
    };

    bool apply(NativeComponent& root, const Pending& pending);

    std::function<void()> postApply;
    std::mutex mutex;
    std::vector<Pending> queue; // guarded by mutex
    bool applyPosted = false;   // guarded by mutex
};
