#include "ui/mainWindow/mainWindow.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/mainWindow/overlays.h"

namespace
{
constexpr std::uint32_t backgroundColour = 0xff0b0b0b;
constexpr std::uint32_t labelColour = 0xffe6e6e6;

const char* loginStateText(UserManager::LoginState state)
{
    switch (state)
    {
    case UserManager::LoginState::LoggedOut:
        return "Logged out";
    case UserManager::LoginState::LoggingIn:
        return "Logging in";
    case UserManager::LoginState::LoggedIn:
        return "Logged in";
    case UserManager::LoginState::LoginFailed:
        return "Login failed";
    }
    return "Logged out";
}
} // namespace

CDesc MainWindow::render(RenderContext<State>&) const
{
    namespace decl = ui::declarative;
    // Until the window's panels exist: its background and the login state,
    // under the overlay when one is shown. The first child of a stack is in
    // front.
    decl::Label label;
    label.key = ComponentKey("loginState");
    label.text = UIString(std::string(loginStateText(userStatus.state)));
    label.font.size = 28;
    label.colour = labelColour;
    decl::Rectangle background;
    background.key = ComponentKey("background");
    background.fill = backgroundColour;
    decl::Stack window;
    window.key = ComponentKey("mainWindow");
    if (overlay.has_value())
        window.children.push_back(ui::overlayLayer(*overlay));
    window.children.push_back(CDesc(std::move(label)));
    window.children.push_back(CDesc(std::move(background)));
    return CDesc(std::move(window));
}

const dsp::BlockDescriptor& blockDescriptorOf(const signalFlow::SignalFlowState& state,
                                              const qdx::core::UUID& instanceId)
{
    const dsp::BlockDescriptor* descriptor = state.blockDescriptors.find(instanceId);
    return descriptor != nullptr ? *descriptor : dsp::emptyDescriptor;
}
