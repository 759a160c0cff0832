#pragma once

// What the preset bar's "Save..." menu does (MainWindow::renderPresetBar
// draws the bar): its two entries for the loaded preset, and the panel in
// which the user names what is saved.

#include "services/backend/libraryRecords.h"
#include "services/signalFlow/preset.h"
#include "ui/core/component/action.h"
#include "ui/core/component/uiString.h"
#include "ui/mainWindow/buttonsAndLogin.h"

#include "core/persistent.h"

#include <optional>
#include <string>

namespace ui
{

using Metadata = LibraryItemRevision::Metadata;
// Receives the name and metadata the user confirmed.
using MetadataAction = Action<std::string, std::optional<Metadata>>;

// The metadata panel: the prompt, the name (starting from `name`) and
// "Cancel" beside `confirmLabel`, which closes the panel and hands `onConfirm`
// the name with the metadata, carried through unchanged. A name must not be
// empty.
Action<> showMetadataEditPanel(const UIString& prompt, const UIString& confirmLabel, const std::string& name,
                               const std::optional<Metadata>& metadata, const MetadataAction& onConfirm);

// "Save Over Existing" and "Save Copy..." for the loaded preset (none: no
// preset). Saving over asks first for a read-only preset (a copy is all it
// may become) and saves a preset that is not in the library as a new one.
qdx::core::PersistentVector<MenuButton::Item> makeSaveMenuItems(const std::optional<PresetInfo>& preset);

} // namespace ui
