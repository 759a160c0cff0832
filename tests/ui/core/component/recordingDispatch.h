#pragma once

// Stand-ins for the editor's two dispatch functions: each records what it
// receives, so a test sees what an action handed on and in which order.

#include "ui/core/component/comparableAny.h"
#include "ui/core/component/componentContext.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/typeErasedFunction.h"

#include <string>
#include <typeinfo>
#include <vector>

namespace uiTestSupport
{

struct RecordedMutation
{
    std::vector<ComponentKey> path;
    TypeErasedFunction mutation;
    const std::type_info* stateType = nullptr;
    std::vector<ComparableAny> args;
};

class RecordingDispatch
{
public:
    std::vector<ComparableAny> externalActions;
    std::vector<RecordedMutation> mutations;
    // Both functions also note their call here, interleaved with whatever
    // else a test writes to it.
    std::vector<std::string>* trace = nullptr;

    // A root context whose two functions record into this object.
    ComponentContext makeContext()
    {
        ComponentContext context;
        context.dispatchExternalAction = [this](const ComparableAny& action)
        {
            externalActions.push_back(action);
            if (trace != nullptr)
                trace->push_back("external action");
        };
        context.dispatchUIStateMutation =
            [this](const std::vector<ComponentKey>& path, const TypeErasedFunction& mutation,
                   const std::type_info& stateType, const std::vector<ComparableAny>& args)
        {
            mutations.push_back({path, mutation, &stateType, args});
            if (trace != nullptr)
                trace->push_back("state mutation");
        };
        return context;
    }
};

} // namespace uiTestSupport
