#pragma once

// What the library browser shows: the folder it opens (the main window's
// libraryRootPath) and the cloud search the library service holds.
//
// The folder is written only on the message thread, by a posted task. A
// navigation that must first look its folder up (a category's folder, the
// presets) may finish after a later one; each navigation draws a ticket when
// it is asked for, and only the one asked for last sets the folder. A plain
// change of folder draws one too, so that a slow earlier look-up cannot undo
// it.

#include "actions/actionDispatcher.h"
#include "core/future.h"

namespace actions
{

// Opens the record's folder (the empty path: the library root).
template <> struct Branch<appActions::ChangeLibraryRootPath>
{
    static void run(ActionContext& context, const appActions::ChangeLibraryRootPath& record);
};

// Opens the category's browsing folder with its children loaded; a category
// without one leaves the browser where it is, without an error.
template <> struct Branch<appActions::ShowLibraryForCategory>
{
    static future::detail::Future<void> run(ActionContext& context,
                                            const appActions::ShowLibraryForCategory& record);
};

// Opens the presets folder with its children loaded.
template <> struct Branch<appActions::ShowLibraryPresets>
{
    static future::detail::Future<void> run(ActionContext& context,
                                            const appActions::ShowLibraryPresets& record);
};

// A new search (the browser shows its query without rows until the first
// page is there), the next page of the shown one, and dropping it.
template <> struct Branch<appActions::SearchPresetLibrary>
{
    static future::detail::Future<void> run(ActionContext& context,
                                            const appActions::SearchPresetLibrary& record);
};
template <> struct Branch<appActions::LoadMoreSearchResults>
{
    static future::detail::Future<void> run(ActionContext& context,
                                            const appActions::LoadMoreSearchResults& record);
};
// Nothing waits for it and nothing is reported.
template <> struct Branch<appActions::ClearSearch>
{
    static void run(ActionContext& context, const appActions::ClearSearch& record);
};

} // namespace actions
