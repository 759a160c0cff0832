#pragma once

// Changing, synchronising and querying the library: each kind calls one
// operation of the library service and chains what follows on its future;
// a chain that succeeds ends with a render of the main window, one that
// fails with the common failure report (the operation's own text).
//
// The chains run on the services' threads and hold only shared handles (the
// link to the editor, the process's services), never the editor or the
// processor: they may end after both have gone. What they hand to a
// component runs on the message thread, through the link, and so only while
// the editor is open.

#include "actions/actionContext.h"
#include "actions/actionDispatcher.h"
#include "core/future.h"
#include "ui/appActions/appActions.h"

namespace actions
{

#define GRAVELUME_LIBRARY_BRANCH(Kind)                                                                        \
    template <> struct Branch<appActions::Kind>                                                              \
    {                                                                                                        \
        static future::detail::Future<void> run(ActionContext& context, const appActions::Kind& record);     \
    };

// Offline: the Error "You must be online to publish items" and nothing else
// (an ended chain). Online: the new published revision, then uploaded.
GRAVELUME_LIBRARY_BRANCH(PublishLibraryItem)
GRAVELUME_LIBRARY_BRANCH(UnpublishLibraryItem)
GRAVELUME_LIBRARY_BRANCH(RemoveLibraryItem)
// A published item is changed only online; the new revision keeps the
// published flag and is then uploaded.
GRAVELUME_LIBRARY_BRANCH(EditLibraryItemInfo)
GRAVELUME_LIBRARY_BRANCH(NewLibraryFolder)
GRAVELUME_LIBRARY_BRANCH(MoveLibraryItem)
// After a sync that succeeded only, the "unsyncedLibraryChanges" flag goes.
GRAVELUME_LIBRARY_BRANCH(SyncLibrary)
GRAVELUME_LIBRARY_BRANCH(ResetLibrary)
GRAVELUME_LIBRARY_BRANCH(ForcePushRemote)
GRAVELUME_LIBRARY_BRANCH(SetFolderEntryProperties)
// The look-ups hand their result to the record's action on the message
// thread, in the main window's context; a failure runs no action.
GRAVELUME_LIBRARY_BRANCH(GetLibraryEntry)
GRAVELUME_LIBRARY_BRANCH(GetLibraryItem)

#undef GRAVELUME_LIBRARY_BRANCH

} // namespace actions
