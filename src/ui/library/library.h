#pragma once

// The library browser as the main window hosts it: its props, its local
// state and that state's saved form are final; its screen is a placeholder
// that names the folder it shows until the browser itself is built.

#include "core/uuid.h"
#include "services/library/folderData.h"
#include "services/library/library.h"
#include "services/library/libraryPath.h"
#include "ui/core/component/action.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/componentKey.h"
#include "ui/core/component/layoutProps.h"
#include "ui/core/component/renderContext.h"
#include "ui/core/component/triggerState.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ui
{

struct Library
{
    ComponentKey key;
    LayoutProps layout;
    ::Library::ServiceState libraryState;
    bool expanded = false; // the browser fills the content area
    LibraryPath rootPath;  // the folder shown as current; empty: the root
    Action<> onToggleExpanded;
    Action<qdx::core::UUID, std::optional<LibraryPath>> onLoadItem; // revision, where it lies
    Action<LibraryPath, LibraryInsertLocation, std::vector<std::string>> onImportFiles;
    std::shared_ptr<TriggerState<>> clearSearchModeTrigger;     // compared by identity
    std::shared_ptr<TriggerState<LibraryPath>> showPathTrigger; // compared by identity

    struct State
    {
        enum class Mode : std::int32_t
        {
            MyLibrary = 0,
            CloudSearch = 1,
        };
        // Where a dragged item would land.
        struct DropIndicator
        {
            LibraryPath path;
            LibraryInsertLocation location = LibraryInsertLocation::End;
            friend bool operator==(const DropIndicator&, const DropIndicator&) = default;
        };

        Mode mode = Mode::MyLibrary;
        qdx::core::UUID selectedSearchResult;
        LibraryPath selectedItemPath;
        std::set<LibraryPath> expandedItemPaths;
        // Transient: a drag in progress and an open context menu. Left out of
        // the equality and of the saved form.
        std::optional<DropIndicator> dropIndicator;
        std::optional<CDesc> contextPopup;

        friend bool operator==(const State& a, const State& b)
        {
            return a.mode == b.mode && a.selectedSearchResult == b.selectedSearchResult &&
                   a.selectedItemPath == b.selectedItemPath && a.expandedItemPaths == b.expandedItemPaths;
        }
    };

    // {"mode", "selectedSearchResult", "selectedItemPath", "expandedItemPaths"}.
    static std::optional<nlohmann::json> saveState(const State& state);
    // Reads every key into a fresh state first ("Missing field: <key>", and
    // the readers' own errors for a bad value); only a complete read reaches
    // the live state, whose drop indicator and popup stay as they are.
    static void loadState(State& live, const nlohmann::json& saved);

    CDesc render(RenderContext<State>& context) const;
    friend bool operator==(const Library&, const Library&) = default;
};

void to_json(nlohmann::json& j, const Library::State& state);
void from_json(const nlohmann::json& j, Library::State& state);

} // namespace ui
