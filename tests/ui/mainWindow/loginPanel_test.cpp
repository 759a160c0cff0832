// The login panel: what it shows for each state of a log-in, the records it
// sends (one per request, however many requests one render gathers), and the
// login screen drawn at the editor's three sizes.

#include "mainWindowFixture.h"
#include "support/screensGallery.h"

#include "ui/appActions/appActions.h"
#include "ui/core/component/buttonsAndPanels.h"
#include "ui/core/component/formComposites.h"
#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"
#include "ui/mainWindow/buttonsAndLogin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace loginPanelTest
{
namespace
{
namespace decl = ui::declarative;
using State = UserManager::LoginState;
using mainWindowFixture::DrawnWindow;
using mainWindowFixture::propsOf;

// Opaque ARGB. It is the colour ink is measured against and also the exact value expected around
// the panel.
constexpr juce::uint32 windowBackground = 0xff0b0b0b;

// The panel rendered directly, its records collected.
struct Rendered
{
    ComponentContext context;
    LoginPanel::State state;
    std::vector<ComparableAny> sent;

    Rendered()
    {
        // The callback captures this object's address, so a Rendered must stay where it was
        // constructed and not be copied or moved.
        context.dispatchExternalAction = [this](const ComparableAny& record) { sent.push_back(record); };
    }
    // Calls the panel's render without a host and returns a copy of its column, since the tree
    // dies with this call. GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value, so a wrong root is recorded by EXPECT and an empty column is returned.
    decl::VBox render(const LoginPanel& panel)
    {
        RenderContext<LoginPanel::State> renderContext{state, context};
        const CDesc tree = panel.render(renderContext);
        const auto* column = propsOf<decl::VBox>(tree);
        EXPECT_NE(column, nullptr);
        return column != nullptr ? *column : decl::VBox{};
    }
    std::vector<appActions::LogIn> logIns() const
    {
        std::vector<appActions::LogIn> found;
        for (const auto& record : sent)
            if (const auto* logIn = std::any_cast<appActions::LogIn>(&record.value))
                found.push_back(*logIn);
        return found;
    }
};

// The panel's column: title, gap, form, the status rows, "Log In", gap,
// the question and the web-site button.
constexpr std::size_t fixedRows = 7;
// Three of the fixed rows, title, gap and form, come before the status rows; the other four come
// after them.
constexpr std::size_t firstStatusRow = 3;

// Cuts the fixed rows off both ends, so the number of status rows may vary. A column of nine
// children gives the rows at 3 and 4. A column that is too short gives an empty list, which fails
// the caller's size check before a row is indexed.
std::vector<CDesc> statusRows(const decl::VBox& column)
{
    if (column.children.size() < fixedRows)
        return {};
    return {column.children.begin() + firstStatusRow,
            column.children.end() - static_cast<long>(fixedRows - firstStatusRow)};
}

// Counted from the end because the status rows above shift the button: it is at index 4 of eight
// children and at index 5 of nine.
const decl::Button* logInButton(const decl::VBox& column)
{
    return column.children.size() < fixedRows ? nullptr
                                               : propsOf<decl::Button>(column.children[column.children.size() - 4]);
}

// Gives an empty string both for a label without text and for a node that is no label, so the
// spinner's row also reads as "".
std::string textOf(const CDesc& node)
{
    const auto* label = propsOf<decl::Label>(node);
    return label != nullptr ? std::string(label->text.view()) : std::string();
}

// Leaves the error and the detail unset unless given, so a case can tell a missing message from
// one the manager supplied.
UserManager::Status statusOf(State state, std::optional<std::string> error = std::nullopt,
                             std::optional<std::string> detail = std::nullopt)
{
    UserManager::Status status;
    status.state = state;
    status.loginError = std::move(error);
    status.loginErrorDetail = std::move(detail);
    return status;
}

// Gives the tests a completion action to put on the panel and recognise in the record; the path it
// receives is ignored.
void noteLoggedIn(int* count, LibraryPath)
{
    ++*count;
}
} // namespace

TEST(LoginPanel, TheStatusRowsFollowTheLogInsStateAndOnlyALogInInProgressDisablesTheButton)
{
    struct Case
    {
        const char* name;
        UserManager::Status status;
        std::vector<std::string> texts; // of the status rows; "" for a row without text
        bool spinner;
        bool enabled;
    };
    // A failure without a message falls back to "Login Failed", and a detail adds a second row
    // without replacing the first. The other states keep one row, blank or with the spinner.
    const std::vector<Case> cases = {
        {"logged out", statusOf(State::LoggedOut), {""}, false, true},
        {"logging in", statusOf(State::LoggingIn), {""}, true, false},
        {"logged in", statusOf(State::LoggedIn), {""}, false, true},
        {"failed without a message", statusOf(State::LoginFailed), {"Login Failed"}, false, true},
        {"failed with the manager's text", statusOf(State::LoginFailed, "Wrong password"), {"Wrong password"},
         false, true},
        {"failed with a detail", statusOf(State::LoginFailed, std::nullopt, "abc"),
         {"Login Failed", "More information: abc"}, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rendered rendered;
        const decl::VBox column = rendered.render(LoginPanel{.status = c.status});
        const std::vector<CDesc> rows = statusRows(column);
        // Fatal, because the loop and the colour checks index the rows by the expected count. Each
        // case names at least one text, so row 0 exists from here on.
        ASSERT_EQ(rows.size(), c.texts.size());
        for (std::size_t row = 0; row < rows.size(); ++row)
            EXPECT_EQ(textOf(rows[row]), c.texts[row]);
        if (c.status.state == State::LoginFailed)
        {
            EXPECT_EQ(propsOf<decl::Label>(rows[0])->colour, LoginPanel::failureColour);
            if (rows.size() > 1)
            {
                EXPECT_EQ(propsOf<decl::Label>(rows[1])->colour, LoginPanel::failureDetailColour);
            }
        }
        const auto* progress = propsOf<decl::HBox>(rows[0]);
        // Compared with the flag both ways, so a spinner that is missing during a log-in fails,
        // and so does one shown in any other state.
        EXPECT_EQ(progress != nullptr && progress->children.size() == 2 &&
                      propsOf<decl::Spinner>(progress->children[0]) != nullptr &&
                      textOf(progress->children[1]) == "Logging in...",
                  c.spinner);
        ASSERT_NE(logInButton(column), nullptr);
        EXPECT_EQ(std::string(logInButton(column)->text.view()), "Log In");
        EXPECT_EQ(logInButton(column)->enabled, c.enabled);
    }
}

TEST(LoginPanel, TheFormHasTwoRowsOfLabelAndFieldAndThePasswordFieldHoldsThePassword)
{
    Rendered rendered;
    // The texts are put straight into the state, which shows that the fields are filled from it on
    // each render.
    rendered.state.userName = "ann";
    rendered.state.password = "pw";
    const decl::VBox column = rendered.render(LoginPanel{});
    ASSERT_GT(column.children.size(), 2u);
    const auto* form = propsOf<decl::Grid>(column.children[2]);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->columns, 2);
    // With two columns the children run row by row: label 0 and field 1, then label 2 and field 3.
    ASSERT_EQ(form->children.size(), 4u);
    EXPECT_EQ(textOf(form->children[0]), "Username or EMail:");
    EXPECT_EQ(textOf(form->children[2]), "Password:");
    const auto* user = propsOf<decl::InputField>(form->children[1]);
    const auto* password = propsOf<decl::PasswordField>(form->children[3]);
    ASSERT_NE(user, nullptr);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(user->text, "ann");
    EXPECT_EQ(password->text, "pw");
    EXPECT_EQ(user->maxLength, 200);
    EXPECT_EQ(password->maxLength, 200);
    EXPECT_TRUE(rendered.sent.empty()) << "a render without a request sends nothing";
}

// Every request of one render, by click or by Return in either field, adds
// up to one record with that render's texts; a request met by a log-in in
// progress sends none.
TEST(LoginPanel, TheRequestsOneRenderGathersSendOneRecordWithItsTextsAndAnEmptyServer)
{
    // One window serves all three states, so each pass has to reset the records and the panel's
    // state before it asks.
    DrawnWindow drawn;
    int loggedIn = 0;
    const Action<LibraryPath> onLoggedIn(TypeErasedFunction::bind(&noteLoggedIn, &loggedIn));
    // The panel's three ways to ask, taken from a render in the live
    // composite's context so that they reach its state.
    const auto requestAll = [&](const LoginPanel& panel)
    {
        ComponentContext& context = drawn.composite<LoginPanel>()->getContext();
        // A separate default state holds no request, so this extra render sends nothing. Its texts
        // are empty, so a record built from it and not from the live state would fail the "ann"
        // and "pw" checks.
        LoginPanel::State quiet;
        RenderContext<LoginPanel::State> renderContext{quiet, context};
        // The column, the form and the actions used below all point into this tree, so it has to
        // stay alive until the last dispatch.
        const CDesc tree = panel.render(renderContext);
        const auto* column = propsOf<decl::VBox>(tree);
        ASSERT_NE(column, nullptr);
        const auto* form = propsOf<decl::Grid>(column->children[2]);
        ASSERT_NE(form, nullptr);
        dispatchAction(context, logInButton(*column)->onClick);
        // Return passes a text of its own, "x" here and "y" below. The record must still carry
        // "ann" and "pw", so it takes its texts from the state and not from the action's argument.
        dispatchAction(context, propsOf<decl::InputField>(form->children[1])->onReturn, std::string("x"));
        dispatchAction(context, propsOf<decl::PasswordField>(form->children[3])->onReturn, std::string("y"));
    };

    for (const State state : {State::LoggedOut, State::LoginFailed, State::LoggingIn})
    {
        SCOPED_TRACE(static_cast<int>(state));
        const LoginPanel panel{.status = statusOf(state), .onLoggedIn = onLoggedIn};
        drawn.host->externalActions.clear();
        drawn.host->render(CDesc(panel));
        auto& composite = *drawn.composite<LoginPanel>();
        // Replaces the whole state, so neither texts nor a request flag carry over from the pass
        // before.
        drawn.host->root().setStateByPath({composite.getContext().path, 0},
                                          ComparableAny(LoginPanel::State{.userName = "ann", .password = "pw"}));
        drawn.host->layout();

        // All three requests are made before any posted work runs, so one render gathers them.
        // Running posted work between them would let each be answered on its own.
        requestAll(panel);
        drawn.host->runPosted();
        drawn.host->runPosted(); // a second render finds the flag lowered

        std::vector<appActions::LogIn> sent;
        for (const auto& record : drawn.host->externalActions)
            if (const auto* logIn = std::any_cast<appActions::LogIn>(&record.value))
                sent.push_back(*logIn);
        // Here the button is disabled in the drawn panel, but its action is dispatched directly,
        // so the panel itself has to turn the request down.
        if (state == State::LoggingIn)
        {
            EXPECT_TRUE(sent.empty());
        }
        else
        {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].userName, "ann");
            EXPECT_EQ(sent[0].password, "pw");
            EXPECT_EQ(sent[0].debugServer, "");
            // Actions compare by what they are bound to, so this shows the panel's own completion
            // action was handed on.
            EXPECT_EQ(sent[0].onComplete, onLoggedIn);
        }
        const auto& live = std::any_cast<const LoginPanel::State&>(
            drawn.composite<LoginPanel>()->getCompositeState().value);
        // Checked after a log-in in progress too: a flag left raised there could send a record
        // once the state changes.
        EXPECT_FALSE(live.submitRequested);
    }
}

// Counts the pixels whose red, green and blue each lie within the tolerance, ends included: with
// 24, a wanted 200 accepts 176 to 224. The channels are widened to int before subtracting, so a
// darker pixel gives a negative difference and not a wrapped one.
int pixelsNear(const juce::Image& image, juce::Rectangle<int> area, juce::uint32 colour, int tolerance)
{
    const juce::Colour wanted(colour);
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            if (std::abs(c.getRed() - wanted.getRed()) <= tolerance &&
                std::abs(c.getGreen() - wanted.getGreen()) <= tolerance &&
                std::abs(c.getBlue() - wanted.getBlue()) <= tolerance)
                ++count;
        }
    return count;
}

TEST(LoginPanel, TheLoginScreenIsDrawnCentredUnderTheToolbarAtEachEditorSize)
{
    DrawnWindow drawn;
    MainWindow window = mainWindowFixture::loggedInWindow();
    // The fixture's status is replaced by a failure with a detail but no message, so both failure
    // rows are drawn and the panel is at its tallest.
    window.userStatus = statusOf(State::LoginFailed, std::nullopt, "The server said no");
    drawn.render(window);
    // The same drawn window is captured at each scale, without a new render in between.
    for (const float scale : {1.0f, 0.5f, 2.0f})
    {
        SCOPED_TRACE(scale);
        const juce::Image screen = drawn.snapshot(scale);
        const std::string size = std::to_string(screen.getWidth()) + "x" + std::to_string(screen.getHeight());
        testSupport::saveScreenImage("login", "failed-" + size,
                                     "The login screen after a refused log-in with a detail, at " + size, screen);
        // Distances below are given for scale 1 and converted here, so the tolerances grow with
        // the picture: 54 becomes 27 at half size and 108 at double.
        const auto scaled = [&](int value) { return juce::roundToInt(static_cast<float>(value) * scale); };
        const juce::Rectangle<int> belowToolbar(0, scaled(54), screen.getWidth(), screen.getHeight() - scaled(54));

        // The bounds found are relative to the clipped picture, whose top is the toolbar's lower
        // edge. Moving them down by that height puts them back in the coordinates of the whole
        // screen, which the checks below use.
        const auto ink =
            testSupport::inkBounds(screen.getClippedImage(belowToolbar), juce::Colour(windowBackground))
                .translated(0, belowToolbar.getY());
        // Fatal, because an empty rectangle has no meaningful centre or edges to compare.
        ASSERT_FALSE(ink.isEmpty()) << "blank";
        EXPECT_NEAR(ink.getCentreX(), screen.getWidth() / 2, scaled(6));
        EXPECT_NEAR(ink.getCentreY(), belowToolbar.getCentreY(), scaled(30));
        // The centre alone would also fit a small fragment in the right place, so a least width
        // and height are required too.
        EXPECT_GT(ink.getWidth(), scaled(300));
        EXPECT_GT(ink.getHeight(), scaled(250));
        // Around the panel only the window's background.
        for (const auto& corner : {juce::Point<int>(scaled(20), scaled(70)), juce::Point<int>(scaled(1350), scaled(830)),
                                   juce::Point<int>(ink.getX() - scaled(10), ink.getCentreY()),
                                   juce::Point<int>(ink.getRight() + scaled(10), ink.getCentreY())})
            EXPECT_EQ(screen.getPixelAt(corner.x, corner.y).getARGB(), windowBackground) << corner.toString();
        // The failure row in its red, between the form and the button.
        EXPECT_GE(pixelsNear(screen, ink, LoginPanel::failureColour, 24), 5);
    }
}

} // namespace loginPanelTest
