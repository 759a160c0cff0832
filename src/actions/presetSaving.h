#pragma once

// Saving the chain into the library: over the loaded preset's own item (a
// new revision in its place), as a new preset at the end of the user's
// presets folder, and making sure a revision with all it depends on is on
// the backend.
//
// A save ends on the message thread, where it names the saved revision as
// the loaded preset, not modified. It does that only when nothing has
// happened since the chain was serialised: the same preset is loaded and no
// edit, undo, redo, load or new preset has advanced the history's edit
// generation. Otherwise the record stays as it is (modified stays set: the
// edits made meanwhile are not in the library) and one INFO line says why.

#include "actions/actionContext.h"
#include "actions/actionDispatcher.h"
#include "core/future.h"
#include "ui/appActions/appActions.h"

namespace actions
{

// A new revision of the item at the record's path, named and described as
// the record says, published when the replaced one was (and then uploaded).
// Refused before anything is written: a published item while offline (that
// check first), an item another user created. The chain is serialised as it
// is when those checks have passed.
template <> struct Branch<appActions::SavePresetOverExistingLibraryItem>
{
    static future::detail::Future<void> run(ActionContext& context,
                                            const appActions::SavePresetOverExistingLibraryItem& record);
};

// A new item of the chain as it is now; without a logged-in user (or with a
// chain that cannot be serialised) it throws here and nothing starts.
template <> struct Branch<appActions::SavePresetAsNewLibraryItem>
{
    static future::detail::Future<void> run(ActionContext& context,
                                            const appActions::SavePresetAsNewLibraryItem& record);
};

template <> struct Branch<appActions::EnsureUploaded>
{
    static future::detail::Future<void> run(ActionContext& context, const appActions::EnsureUploaded& record);
};

} // namespace actions
