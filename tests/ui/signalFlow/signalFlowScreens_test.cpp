// The chain view drawn as the main window hosts it (a ScaleToFit over the
// routing panel), in the states the gallery keeps; each picture is checked for
// ink and for the blocks it must show.

#include "signalFlowFixture.h"

#include "services/signalFlow/signalFlowGraph.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/juceBackend/compositeComponent.h"
#include "ui/core/juceBackend/pointerInput.h"

#include "support/logLines.h"
#include "support/screenHost.h"
#include "support/screensGallery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace signalFlowScreensTest
{
namespace
{
using namespace signalFlowFixture;
using CompositeComponent = ui::juceBackend::CompositeComponent;

// The colour handed to inkBounds as the ground of the panel. It has to match the fill of the
// routing panel's picture, or the bare panel itself would count as ink and the ink checks would
// pass without any block.
constexpr juce::uint32 panelFill = 0xff1c1c21;

// Hosts a copy of a chain's props in a test window and reads the native tree back. The screen
// lambda holds this object's address, so an instance must stay where it was constructed; changes
// to the Chain made after construction do not reach the window.
struct HostedChain
{
    testSupport::ScreenHost host;
    ui::SignalFlow props;

    explicit HostedChain(const Chain& chain) : props(chain.props)
    {
        host.screen = [this]
        {
            namespace decl = ui::declarative;
            const auto area = testSupport::chainViewArea;
            decl::Image panel;
            panel.layout = LayoutProps::at(area.getX(), area.getY(), area.getWidth(), area.getHeight());
            panel.resource = UIString("images/RoutingPanel.png");
            panel.scale = 0.5;
            decl::Stack window;
            // Order matters: the panel is listed after the view so that it lies behind it and does
            // not cover the blocks.
            window.children = {testSupport::scaledToFitAt(area, props), std::move(panel)};
            return CDesc(window);
        };
        // Rendered here already, so block(), all() and picture() have natives to work on as soon
        // as the object exists.
        host.render();
    }

    // Takes the window as it stands and renders nothing, so a state change must be settled before
    // the picture is taken.
    juce::Image picture() { return testSupport::snapshotOf(host.window()); }

    // Where the square of a block lies in the window: its composite reaches
    // 10 px (of 50) beyond it on every side, for its input area.
    juce::Rectangle<int> squareOf(CompositeComponent& b)
    {
        const juce::Rectangle<int> area = host.areaOf(b);
        // The composite is 10 + 50 + 10 = 70 units wide, so a seventh comes off each side whatever
        // the view's scale: 70 px gives an inset of 10 and a square of 50, 35 px gives 5 and 25.
        return area.reduced(area.getWidth() / 7, area.getHeight() / 7);
    }

    // The block of `slot`.
    CompositeComponent* block(const UUID& slot)
    {
        // Found by key, which is the slot's id as text. The result is null when no such block is
        // rendered.
        return testSupport::findNative<CompositeComponent>(host.window(), [&](CompositeComponent& c) {
            const auto* p = std::any_cast<SignalFlowBlock>(&c.getProps().value);
            return p != nullptr && p->key == ComponentKey(slot.toString());
        });
    }

    // Composites whose props are exactly of `type`, parents before children. The walk goes on
    // below a match, so nested ones are found too.
    std::vector<CompositeComponent*> all(const std::type_info& type)
    {
        std::vector<CompositeComponent*> found;
        std::function<void(juce::Component&)> visit = [&](juce::Component& c) {
            if (auto* composite = dynamic_cast<CompositeComponent*>(&c); composite && composite->getProps().value.type() == type)
                found.push_back(composite);
            for (juce::Component* child : c.getChildren())
                visit(*child);
        };
        visit(host.window());
        return found;
    }

    // Every block shows its frame: ink across most of its square.
    void expectBlocksDrawn(const juce::Image& picture)
    {
        // With no blocks this loop checks nothing, so a test that needs a certain number must
        // count them itself. A failed ASSERT leaves only this helper, not the calling test.
        for (CompositeComponent* b : all(typeid(SignalFlowBlock)))
        {
            const juce::Rectangle<int> area = squareOf(*b);
            SCOPED_TRACE(area.toString());
            ASSERT_TRUE(testSupport::chainViewArea.contains(area));
            const juce::Rectangle<int> ink = testSupport::inkBounds(picture.getClippedImage(area), juce::Colour(panelFill));
            // Only the extent of the ink is measured, so a frame is enough: a 50 px square needs
            // ink spanning at least 40 px each way.
            EXPECT_GE(ink.getWidth(), area.getWidth() * 8 / 10);
            EXPECT_GE(ink.getHeight(), area.getHeight() * 8 / 10);
        }
    }

    // Runs a drag entering the input area inside `composite`.
    void dragOver(CompositeComponent& composite, const DragData& data)
    {
        // Takes the first input area found in the composite and runs its action directly, without
        // a pointer. No leave follows, so the highlight stays lit and several calls can light
        // several places at once.
        auto* area = testSupport::findNative<ui::juceBackend::InputArea>(composite, [](auto&) { return true; });
        ASSERT_NE(area, nullptr);
        dispatchAction(area->getContext(), area->getProps().onDragEnter, data);
        host.settle();
    }
};

TEST(SignalFlowView, GalleryOfTheChain)
{
    {
        HostedChain empty{Chain()};
        const juce::Image picture = empty.picture();
        EXPECT_EQ(empty.all(typeid(SignalFlowDropTarget)).size(), 1u);
        testSupport::saveScreen("chain", "empty", "An empty chain: the input and output blocks and one drop cell between them.",
                                empty.host.window());
    }
    {
        HostedChain example{exampleChain()};
        const juce::Image picture = example.picture();
        example.expectBlocksDrawn(picture);
        // Six slots are set, but the split and join (20 and 21) are not drawn as SignalFlowBlock,
        // nor are the input and output.
        EXPECT_EQ(example.all(typeid(SignalFlowBlock)).size(), 4u);
        testSupport::saveScreen("chain", "example-parallel",
                                "Input, Gate, a parallel entry (Drive and Amp above, Cab below) and Output.",
                                example.host.window());
    }
}

TEST(SignalFlowView, GalleryOfSelectionBypassAndTheAmpPanelsBlock)
{
    Chain chain = exampleChain();
    // Setting slot 11 again replaces its entry in the map; the instance id stays 1011, so only the
    // enabled flag differs.
    chain.slot(11, "drive", false);
    chain.props.selectedBlockId = id(10);
    chain.props.ampPanelBlockId = id(12);
    HostedChain hosted{chain};
    const juce::Image picture = hosted.picture();
    hosted.expectBlocksDrawn(picture);
    // The selected Gate is filled with its cyan.
    const juce::Rectangle<int> gate = hosted.squareOf(*hosted.block(id(10)));
    const juce::Colour fill = picture.getPixelAt(gate.getX() + 4, gate.getCentreY());
    // A grey has equal channels and cannot pass both bounds, and white fails on red.
    EXPECT_TRUE(fill.getRed() < 40 && fill.getGreen() > 200 && fill.getBlue() > 200) << fill.toDisplayString(true);
    testSupport::saveScreen("chain", "selected-bypassed-outlined",
                            "Gate selected, Drive bypassed (grey), Amp outlined as the amp panel's block.",
                            hosted.host.window());
}

TEST(SignalFlowView, GalleryOfADragOverTheChain)
{
    HostedChain hosted{exampleChain()};
    // The baseline for the brightness comparison, so it must be taken before either drag enters.
    const juce::Image before = hosted.picture();
    const auto targets = hosted.all(typeid(SignalFlowDropTarget));
    ASSERT_EQ(targets.size(), 16u);
    Renderer probe;
    CompositeComponent* beforeParallel = nullptr;
    // Each target is identified by running its drop in the probe's own context, so the resulting
    // action is recorded there and never reaches the hosted chain. Path {1} is the second
    // top-level entry, after Gate at {0}, and placement 0 is the cell before it.
    for (CompositeComponent* target : targets)
        if (cursorOf(probe, std::any_cast<const SignalFlowDropTarget&>(target->getProps().value).onDrop) ==
            Cursor{{1}, 0})
            beforeParallel = target;
    ASSERT_NE(beforeParallel, nullptr);
    hosted.dragOver(*beforeParallel, libraryRow());
    hosted.dragOver(*hosted.block(id(13)), libraryRow());
    const juce::Image during = hosted.picture();
    // The two highlights lighten the panel.
    for (juce::Component* lit : {static_cast<juce::Component*>(beforeParallel), static_cast<juce::Component*>(hosted.block(id(13)))})
    {
        const juce::Rectangle<int> area = hosted.host.areaOf(*lit);
        // For Cab this point falls in the margin around the square (10 of 70 units), so it samples
        // the highlight and not the block's frame.
        const juce::Point<int> corner{area.getX() + 2, area.getY() + 2};
        // Brightness runs from 0 to 1, so the margin is about 8 of 255 levels: a pixel at
        // panelFill, 33 of 255, must rise to at least 41.
        EXPECT_GT(during.getPixelAt(corner.x, corner.y).getBrightness(),
                  before.getPixelAt(corner.x, corner.y).getBrightness() + 0.03f)
            << area.toString();
    }
    testSupport::saveScreen("chain", "dragover", "A library item dragged over the drop cell before the parallel entry and over Cab.",
                            hosted.host.window());
}

TEST(SignalFlowView, GalleryOfTwentyBlocksAndOfAMissingSlot)
{
    const char* kinds[] = {"gate", "compressor", "drive", "boost", "amp", "cab", "eq", "wah", "chorus", "flanger",
                           "phaser", "tremolo", "vibrato", "pitch", "delay", "reverb", "namModel", "utility", "ampCapture", "pedalCapture"};
    {
        Chain chain;
        signalFlow::Routing routing;
        for (int i = 0; i < 20; ++i)
        {
            chain.slot(10 + i, kinds[i]);
            // push_back returns a new routing and leaves the old one alone, hence the assignment.
            routing = routing.push_back(id(10 + i));
        }
        chain.routing(routing);
        HostedChain hosted{chain};
        const juce::Image picture = hosted.picture();
        hosted.expectBlocksDrawn(picture);
        EXPECT_EQ(hosted.all(typeid(SignalFlowBlock)).size(), 20u);
        testSupport::saveScreen("chain", "20-blocks", "Twenty blocks of every colour, shrunk to fit the routing panel.",
                                hosted.host.window());
    }
    {
        // Must exist before the chain is hosted, because the constructor's render already meets
        // the missing slot.
        testSupport::LogLines log;
        Chain chain;
        // The routing names id 77, but no slot is set for it.
        chain.slot(10, "gate").slot(11, "amp").routing({id(10), id(77), id(11)});
        HostedChain hosted{chain};
        // A second render on top of the constructor's: the count below must still be one error,
        // not one per render.
        hosted.host.render();
        const juce::Image picture = hosted.picture();
        hosted.expectBlocksDrawn(picture);
        EXPECT_NE(hosted.block(id(77)), nullptr);
        EXPECT_EQ(log.errors().size(), 1u);
        testSupport::saveScreen("chain", "missing-slot",
                                "Gate, an entry whose slot is missing (drawn as \"?\") and Amp.", hosted.host.window());
    }
}

// A routing nested as deep as the engine allows renders, shrunk by its
// ScaleToFit, without a fault under the sanitizers.
TEST(SignalFlowView, TheDeepestNestingRendersShrunk)
{
    Chain chain;
    signalFlow::Routing inner{id(10)};
    chain.slot(10, "gate");
    for (int level = 0; level < int(signalFlow::maxParallelDepth); ++level)
    {
        chain.slot(100 + 2 * level, "split").slot(101 + 2 * level, "join").slot(300 + level, "eq");
        // Wraps the routing so far as the upper branch of a new parallel entry, so level 0 ends up
        // innermost. Level 0 uses split 100, join 101 and block 300; level 1 uses 102, 103 and
        // 301.
        inner = {parallel(100 + 2 * level, inner, {id(300 + level)}, 101 + 2 * level)};
    }
    chain.routing(inner);
    HostedChain hosted{chain};
    // One "eq" for each level plus the innermost Gate: a depth of 3 would give 4 blocks.
    EXPECT_EQ(hosted.all(typeid(SignalFlowBlock)).size(), std::size_t(signalFlow::maxParallelDepth) + 1);
    const juce::Image picture = hosted.picture();
    EXPECT_FALSE(testSupport::inkBounds(picture.getClippedImage(testSupport::chainViewArea), juce::Colour(panelFill)).isEmpty());
}

} // namespace
} // namespace signalFlowScreensTest
