#include "ui/mainWindow/topBar.h"

#include "core/programVersion.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/pointerInput.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/mainWindow/buttonsAndLogin.h"
#include "ui/mainWindow/mainWindow.h"
#include "ui/appActions/appActions.h"
#include "ui/mainWindow/overlayBuilders.h"
#include "ui/mainWindow/siteOrigin.h"

namespace ui
{

Action<> makeLoadLibraryItemAction(const qdx::core::UUID& slot, const qdx::core::UUID& revision,
                                   const std::optional<LibraryPath>& path)
{
    return Action<>::bindArgs(
        makeAppAction<appActions::LoadLibraryItem, qdx::core::UUID, qdx::core::UUID, std::optional<LibraryPath>>(),
        slot, revision, path);
}

std::string aboutMessage()
{
    return std::string("Gravelume v") + qdx::core::programVersion +
           "\n\nTrademarks named in this program belong to their owners and only describe sounds."
           "\n\nFor support, or more information, please visit " +
           siteOrigin();
}

Action<> makeAboutAction()
{
    return makeConfirmOverlayAction(UIString(aboutMessage()), UIString("Visit the Web Site"),
                                    makeOpenLinkAction(siteOrigin()));
}

} // namespace ui

namespace
{
namespace decl = ui::declarative;

// Text keys compare by address: one array for the bar of both screens.
constexpr char toolbarKey[] = "toolbar";
constexpr std::uint32_t separatorColour = 0xff333333;
constexpr std::uint32_t logoColour = 0xff999999;
constexpr std::uint32_t versionColour = 0xff666666;

decl::VerticalLine separator()
{
    decl::VerticalLine line;
    // As wide as the line: a line drawn on the middle of a wider, even cell
    // would straddle two pixels and show as a blur of half its grey.
    line.layout.width = 1;
    line.layout.height = 32;
    line.thickness = 1.0f;
    line.colour = separatorColour;
    return line;
}

decl::Spacer edgeSpacer()
{
    decl::Spacer spacer;
    spacer.layout.width = 2;
    return spacer;
}

ToolbarButton windowButton(const char* icon, Action<> onClick)
{
    ToolbarButton button;
    button.icon = UIString(icon);
    button.iconScale = 0.5;
    button.onClick = std::move(onClick);
    return button;
}

} // namespace

LayoutProps MainWindow::flexibleSpacer()
{
    LayoutProps layout;
    layout.growX = true;
    return layout;
}

CDesc MainWindow::renderToolbar(std::vector<CDesc> leading, const LayoutProps& spacer) const
{
    decl::HBox row;
    row.spacing = 10;
    row.children.emplace_back(edgeSpacer());
    for (CDesc& node : leading)
        row.children.push_back(std::move(node));
    // The preset bar and the sync indicator take their places beside the spacer.
    decl::Spacer middle;
    middle.layout = spacer;
    row.children.emplace_back(middle);
    renderWindowButtons(row.children);
    row.children.emplace_back(edgeSpacer());

    decl::Icon logo;
    logo.layout.width = 220;
    logo.layout.height = 30;
    logo.resource = UIString("images/GravelumeLogo.svg");
    logo.scale = 1.0;
    logo.colour = logoColour;

    decl::Label versionLabel;
    versionLabel.text = UIString(std::string("v") + qdx::core::programVersion);
    versionLabel.font = decl::FontSpec{UIString(), 10, 0};
    versionLabel.justification = Alignment::centred;
    versionLabel.colour = versionColour;
    // The row sits one pixel below the bar, on the panels' top edge; the
    // margin lifts the small text off that edge without moving the row.
    versionLabel.layout.margin = 2;
    decl::HBox version;
    version.layout.x = 0;
    version.layout.y = 1; // one pixel below the bar's bottom centre
    version.layout.width = LayoutSize::Intrinsic{};
    version.layout.height = LayoutSize::Intrinsic{};
    version.layout.alignment = Alignment::centredBottom;
    version.spacing = 5;
    version.children.emplace_back(std::move(versionLabel));

    decl::WindowDragHandle handle;
    handle.layout = LayoutProps::at(0, 0, 1372, 54);

    decl::Stack bar;
    bar.key = ComponentKey(toolbarKey);
    bar.layout = LayoutProps::at(0, 0, 1372, 54);
    bar.children = {CDesc(std::move(row)), CDesc(std::move(logo)), CDesc(std::move(version)),
                    CDesc(std::move(handle))};
    return bar;
}

void MainWindow::renderTopBar(const State& state, std::vector<CDesc>& children) const
{
    // An overlay hides what acts on the window's contents; the window itself
    // can still be dragged, resized and closed.
    if (overlay.has_value())
    {
        children.push_back(renderToolbar({}, flexibleSpacer()));
        return;
    }

    qdx::core::PersistentVector<MenuButton::Item> items;
    items = items.push_back({makeAppAction<appActions::NewPreset>(), UIString("New Preset")});
    items = items.push_back({presetInfo.has_value()
                                 ? ui::makeLoadLibraryItemAction(state.selectedSlotId, presetInfo->revisionId,
                                                                 presetInfo->path)
                                 : Action<>(),
                             UIString("Discard Changes to Preset")});
    if (isStandalone)
        items = items.push_back({makeAppAction<appActions::ShowAudioSettings>(), UIString("Audio Settings")});
    items = items.push_back({makeAppAction<appActions::LogOut>(),
                             UIString(userStatus.user.has_value() ? "Log Out '" + userStatus.user->name + "'"
                                                                  : std::string("Log Out (No User)"))});
    items = items.push_back({ui::makeAboutAction(), UIString("About Gravelume")});
    if (isStandalone)
        items = items.push_back({makeAppAction<appActions::RequestQuit>(), UIString("Quit")});

    MenuButton menu;
    menu.icon = UIString("icons/menu.svg");
    menu.text = UIString("Menu");
    menu.items = std::move(items);
    menu.enabled = true;

    std::vector<CDesc> leading;
    leading.emplace_back(std::move(menu));
    leading.emplace_back(separator());
    renderPresetBar(leading);
    children.push_back(renderToolbar(std::move(leading), flexibleSpacer()));
}

void MainWindow::renderWindowButtons(std::vector<CDesc>& nodes) const
{
    // In the plug-ins the host owns the window and its buttons.
    if (!isStandalone)
        return;
    nodes.emplace_back(separator());
    nodes.emplace_back(windowButton("images/WindowExpandIcon.png", makeAppAction<appActions::MaximizeWindow>()));
    nodes.emplace_back(windowButton("images/WindowCollapseIcon.png", makeAppAction<appActions::MinimizeWindow>()));
    nodes.emplace_back(windowButton("images/WindowCloseIcon.png", makeAppAction<appActions::RequestQuit>()));
}
