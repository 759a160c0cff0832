/*
 * Provides the actions behind the "Save..." menu and the nodes of the preset bar. renderPresetBar
 * asks makeSaveMenuItems for the entries of the loaded preset; an entry's action opens an
 * InputOverlay through showMetadataEditPanel and showPanel. When the user confirms, the panel
 * hides, and confirmWithMetadata joins the typed name with the metadata and passes both to a save
 * action. That save action is chosen beforehand, when the menu is built.
 */
#include "ui/mainWindow/presetBar.h"

#include "ui/appActions/appActions.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/mainWindow/actionChains.h"
#include "ui/mainWindow/mainWindow.h"
#include "ui/mainWindow/overlayBuilders.h"
#include "ui/mainWindow/overlays.h"

namespace ui
{
namespace
{
constexpr int nameFieldWidth = 300;

// A plain function, because InputOverlay holds its validator as a function pointer.
bool nonEmpty(const std::string& text)
{
    return !text.empty();
}

// The panel's confirmation: the caller's action with the typed name and the
// metadata it was opened with.
Action<> confirmWithMetadata(const MetadataAction& onConfirm, const std::optional<Metadata>& metadata,
                             const std::string& name)
{
    return Action<>::bindArgs(onConfirm, name, metadata);
}

Action<> showPanel(const UIString& prompt, const UIString& confirmLabel, const std::string& name,
                   const std::optional<Metadata>& metadata, const MetadataAction& onConfirm)
{
    // Both ways out of the panel use this: "Cancel" runs it alone, confirming runs it before the
    // save.
    const Action<> hide = makeAppAction<appActions::HideOverlay>();
    InputOverlay panel;
    panel.prompt = prompt;
    panel.initialText = name;
    panel.fieldWidth = nameFieldWidth;
    // The hide takes no argument, so the chain drops the name for it and gives the name to
    // confirmWithMetadata alone.
    panel.onOk = chainActionsDropLast(hide, Action<std::string>::fromFunction(&confirmWithMetadata, onConfirm, metadata));
    panel.onCancel = hide;
    // While the name is empty the confirm button is disabled and Return does nothing.
    panel.validator = &nonEmpty;
    panel.confirmLabel = confirmLabel;
    return bindShowOverlay(makeAppAction<appActions::ShowOverlay, CDesc, Action<>>(), panel, {});
}

MetadataAction saveAsNew()
{
    return makeAppAction<appActions::SavePresetAsNewLibraryItem, std::string, std::optional<Metadata>>();
}

MetadataAction saveOver(const LibraryPath& path)
{
    // Binding the path, the first argument, leaves the name and the metadata open. The result
    // therefore has the same type as saveAsNew(), and the panel can take either.
    return MetadataAction::bindArgs(
        makeAppAction<appActions::SavePresetOverExistingLibraryItem, LibraryPath, std::string,
                      std::optional<Metadata>>(),
        path);
}

Action<> saveOverExisting(const std::optional<PresetInfo>& preset)
{
    // The menu entry stays in the list, but with the empty action.
    if (!preset.has_value())
        return {};
    const UIString save("Save");
    // Two overlays in turn: confirming the question opens the panel, and the panel saves through
    // saveAsNew(), so the preset's path is not used even when it has one.
    if (preset->readOnly)
        return makeConfirmOverlayAction(
            UIString("This preset is read-only. Do you want to save a copy?"), UIString("Save As New Preset"),
            showMetadataEditPanel(UIString("Enter information for the copied preset:"), save, preset->name,
                                  preset->metadata, saveAsNew()));
    // A preset that is not in the library has nothing to save over.
    return showMetadataEditPanel(UIString("Update information for the existing preset:"), save, preset->name,
                                 preset->metadata, preset->path.has_value() ? saveOver(*preset->path) : saveAsNew());
}
} // namespace

Action<> showMetadataEditPanel(const UIString& prompt, const UIString& confirmLabel, const std::string& name,
                               const std::optional<Metadata>& metadata, const MetadataAction& onConfirm)
{
    // Holds showPanel together with its arguments, so that the panel can be one step of a longer
    // action, as in the read-only case.
    return Action<>::fromFunction(&showPanel, prompt, confirmLabel, name, metadata, onConfirm);
}

qdx::core::PersistentVector<MenuButton::Item> makeSaveMenuItems(const std::optional<PresetInfo>& preset)
{
    qdx::core::PersistentVector<MenuButton::Item> items;
    // push_back returns the extended vector and leaves the old one as it was, so the result must
    // be assigned back.
    items = items.push_back({saveOverExisting(preset), UIString("Save Over Existing")});
    // Starts with no name and no metadata, whatever preset is loaded, so the user has to type a
    // name before saving.
    items = items.push_back({showMetadataEditPanel(UIString("Enter information for the new preset:"),
                                                   UIString("Save"), std::string(), std::nullopt, saveAsNew()),
                             UIString("Save Copy...")});
    return items;
}

} // namespace ui

namespace
{
namespace decl = ui::declarative;

constexpr std::uint32_t presetBarSeparatorColour = 0xff333333;

decl::VerticalLine barSeparator()
{
    decl::VerticalLine line;
    // As wide as the line, like the bar's other separators: a wider cell
    // would centre it between two pixels.
    line.layout.width = 1;
    line.layout.height = 32;
    line.thickness = 1.0f;
    line.colour = presetBarSeparatorColour;
    return line;
}

ToolbarButton textButton(const char* text, Action<> onClick, bool enabled = true)
{
    ToolbarButton button;
    button.text = UIString(text);
    button.onClick = std::move(onClick);
    button.enabled = enabled;
    return button;
}
} // namespace

// Appends to the nodes the caller has already placed, and must not clear them: renderTopBar puts
// the menu and a separator there first.
void MainWindow::renderPresetBar(std::vector<CDesc>& nodes) const
{
    const auto setCaptureMode = [](bool enabled)
    { return Action<>::bindArgs(makeAppAction<appActions::SetCaptureMode, bool>(), enabled); };
    // In capture mode the exit button stands alone; saving, undo and redo are not offered until
    // the mode ends.
    if (signalFlowState.capture.captureMode)
    {
        nodes.emplace_back(textButton("Exit Quillet Mode", setCaptureMode(false)));
        return;
    }
    nodes.emplace_back(textButton("Quillet Mode", setCaptureMode(true)));
    nodes.emplace_back(barSeparator());
    MenuButton save;
    save.text = UIString("Save...");
    // Built anew on each render, so the entries' actions carry the name, metadata and path of the
    // current presetInfo.
    save.items = ui::makeSaveMenuItems(presetInfo);
    save.enabled = true;
    nodes.emplace_back(std::move(save));
    nodes.emplace_back(barSeparator());
    // Undo and Redo keep their places when there is nothing to do; they are only disabled.
    nodes.emplace_back(textButton("Undo", makeAppAction<appActions::Undo>(), canUndo));
    nodes.emplace_back(textButton("Redo", makeAppAction<appActions::Redo>(), canRedo));
}
