#pragma once

// What the top bar's menu and window buttons do, apart from how they are
// drawn (MainWindow::renderTopBar): the entries' actions that take values of
// the snapshot, and the About text.

#include "core/uuid.h"
#include "services/library/libraryPath.h"
#include "ui/core/component/action.h"

#include <optional>
#include <string>

namespace ui
{

// Dispatches LoadLibraryItem with the slot, the revision and the path.
Action<> makeLoadLibraryItemAction(const qdx::core::UUID& slot, const qdx::core::UUID& revision,
                                   const std::optional<LibraryPath>& path);

// The About confirmation's message: the product and its version, a notice
// and where to find support (the web site).
std::string aboutMessage();

// The About confirmation: "Cancel", and a button that opens the web site.
Action<> makeAboutAction();

} // namespace ui
