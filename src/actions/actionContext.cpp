/*
 * Reaches the signal flow through the instance's services on each call, so this code keeps no
 * reference to it.
 */
#include "actions/actionContext.h"

#include "services/services.h"
#include "services/signalFlow/signalFlow.h"

namespace actions
{
signalFlow::SignalFlow& ActionContext::flow()
{
    return *instance().signalFlow;
}

void ActionContext::commitFlow()
{
    flow().commitGraphChanges(false);
}
} // namespace actions
