#pragma once

// Logging in and out from the editor.
//
// A log-in asks the user manager; a refused one ends there (the login panel
// shows the user manager's text). Once in, the analytics and the library
// follow the new user, the library runs its start-up synchronisation, and
// after the next render (the window then shows the logged-in screen) the
// flow sets up the chain: the project's own chain when the processor kept
// one while nobody was logged in; else the factory default preset, loaded
// through an ordinary LoadLibraryItem record after the record's callback has
// shown it in the library; else, without a default preset, the default chain.
//
// A log-in flow belongs to its login. A later LogIn or LogOut, or the user
// manager now holding another user or nobody, ends it at its next step with
// one INFO line: it never loads into, resets or reports to somebody else's
// session. Logins are the process's (the user manager is shared by every
// instance), so this holds across editors too.
//
// A log-out mutes the standalone program's input once the stored session is
// gone; the plug-ins have no input to mute.

#include "actions/actionDispatcher.h"
#include "core/future.h"

namespace actions
{

template <> struct Branch<appActions::LogIn>
{
    static future::detail::Future<void> run(ActionContext& context, const appActions::LogIn& record);
};

template <> struct Branch<appActions::LogOut>
{
    static future::detail::Future<void> run(ActionContext& context, const appActions::LogOut& record);
};

} // namespace actions
