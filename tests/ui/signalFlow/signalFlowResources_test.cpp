// The chain view's own bitmaps as the build assembles them: where the wire
// bends leave their images, and that none is committed.

#include "ui/core/resources/uiResourceManager.h"

#include "support/requireTool.h"
#include "support/testFiles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace signalFlowResourcesTest
{
namespace
{

// The routing corners are nine-sliced with 4 pixel insets, the borders
// stretched: a wire that leaves its image off the middle of an edge, or
// through the wrong edge, draws branch lines that do not meet the junctions
// and the rows' wires.
TEST(SignalFlowResources, EachWireBendLeavesThroughTheMiddleOfItsTwoEdges)
{
    juce::ScopedJuceInitialiser_GUI gui;
    UIResourceManager_FS resources{std::string(GRAVELUME_BINARY_DIR) + "/Resources"};
    struct Bend
    {
        const char* name;
        bool right, down; // the edges it leads to (else left, up)
    };
    for (const Bend& bend : {Bend{"images/RoutingCorner1.png", true, true}, Bend{"images/RoutingCorner2.png", false, true},
                             Bend{"images/RoutingCorner3.png", true, false}, Bend{"images/RoutingCorner4.png", false, false}})
    {
        SCOPED_TRACE(bend.name);
        const juce::Image image = resources.getImage(bend.name);
        ASSERT_TRUE(image.isValid());
        ASSERT_EQ(image.getBounds(), juce::Rectangle<int>(0, 0, 52, 52));
        // Along each edge's 4 pixel strip: opaque exactly on the 4 middle lines.
        const auto alongEdge = [&](bool vertical, int fixed, int i) {
            return vertical ? image.getPixelAt(fixed, i).getAlpha() : image.getPixelAt(i, fixed).getAlpha();
        };
        for (const auto& [vertical, edgeColumn, leads] :
             {std::tuple{true, 51, bend.right}, std::tuple{true, 0, !bend.right}, std::tuple{false, 51, bend.down},
              std::tuple{false, 0, !bend.down}})
            for (int depth = 0; depth < 4; ++depth)
            {
                const int fixed = edgeColumn == 0 ? depth : 51 - depth;
                for (int i = 0; i < 52; ++i)
                {
                    const bool middle = i >= 24 && i < 28;
                    const int alpha = alongEdge(vertical, fixed, i);
                    if (leads && middle)
                        ASSERT_EQ(alpha, 255) << (vertical ? "column " : "row ") << fixed << " at " << i;
                    else
                        ASSERT_EQ(alpha, 0) << (vertical ? "column " : "row ") << fixed << " at " << i;
                }
            }
    }
}

TEST(SignalFlowResources, NoBitmapIsCommitted)
{
    REQUIRE_TOOL(testSupport::haveProgram("git"), "git");
    const std::optional<std::string> listed =
        testSupport::runCommand("git -C '" GRAVELUME_SOURCE_DIR "' ls-files resources");
    ASSERT_TRUE(listed.has_value());
    ASSERT_NE(listed->find("icons/"), std::string::npos) << "the listing names the committed icons";
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.ends_with(".png")) << line;
}

} // namespace
} // namespace signalFlowResourcesTest
