#pragma once

// Approving a trained capture: its model becomes a new Capture item of the
// user's library, at the end of the user's capture folder; the job leaves
// the capture queue only then, and the item is uploaded. Nothing is undone
// when a later step fails: an item stored without a folder entry stays, and
// so does the job, to be approved again.

#include "actions/actionContext.h"
#include "actions/actionDispatcher.h"
#include "core/future.h"
#include "ui/appActions/appActions.h"

namespace actions
{

// Offline: the Error "You must be online to approve Quillet snapshots" and
// nothing else (a chain that has ended). Else the chain; its failures are
// reported as every chain's.
template <> struct Branch<appActions::ApproveCapture>
{
    static future::detail::Future<void> run(ActionContext& context, const appActions::ApproveCapture& record);
};

} // namespace actions
