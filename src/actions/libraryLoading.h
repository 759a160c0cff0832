#pragma once

// Library content brought into the instance or into the user's library: a
// revision loaded as the whole preset or as the block of one slot, the
// children of a folder the browser opens, and a cloud search result copied
// into the user's library. Each starts on the message thread, reads and
// downloads on the services' threads and applies what it found back on the
// message thread; failures end in the dispatcher's report.
//
// Loads that finish out of order: two loads in quick succession may finish
// in either order (a slow download, a revision fetched from the backend).
// The load asked for last wins: a load is applied to its target (the
// preset, or one slot) only if no load asked for after it has, or may still
// turn out to have, that target (until its item is read, a load may be
// either). A superseded load is dropped with an INFO line naming its
// revision and touches neither the chain, nor the preset info, nor the undo
// history.

#include "actions/actionDispatcher.h"
#include "core/future.h"

namespace actions
{

// Counts the load first, then fetches the revision (downloading it when it
// is not stored) and its item. A preset replaces the chain and the preset
// info, read-only when somebody else created it, and empties the undo
// history; a block replaces the instance of the record's slot after one
// undo step (a slot that has gone changes no chain). A folder does nothing.
template <> struct Branch<appActions::LoadLibraryItem>
{
    static future::detail::Future<void> run(ActionContext& context,
                                            const appActions::LoadLibraryItem& record);
};

// Loads the folder's children into the library's tree, then re-renders.
template <> struct Branch<appActions::FetchLibraryItemChildren>
{
    static future::detail::Future<void> run(ActionContext& context,
                                            const appActions::FetchLibraryItemChildren& record);
};

// Counts the load first, then adds the revision to its default folder.
template <> struct Branch<appActions::AddSearchResultToLibrary>
{
    static future::detail::Future<void> run(ActionContext& context,
                                            const appActions::AddSearchResultToLibrary& record);
};

} // namespace actions
