/*
 * Builds a framed area with two lines of text and an optional click area, and formats library
 * paths and ids as short text.
 */
#include "ui/mainWindow/placeholderFrame.h"

#include "ui/core/component/layoutContainers.h"
#include "ui/core/component/shapeNatives.h"
#include "ui/core/component/textNatives.h"

namespace ui
{

CDesc placeholderFrame(const std::string& name, const std::string& detail,
                       const declarative::InputArea* clicks)
{
    namespace decl = declarative;
    // Below the top 40 pixels, where the window may lay a header over the area.
    decl::Label title;
    title.layout.height = 20;
    title.text = UIString(name);
    title.font.size = 16;
    title.justification = Alignment::centredLeft;
    title.colour = placeholderTextColour;
    // Copied before title is moved from below; it keeps the height, alignment and colour, and only
    // the text and font size change.
    decl::Label line = title;
    line.text = UIString(detail);
    line.font.size = 13;
    decl::Spacer top;
    // With the margin of 10 and the spacing of 2, the title starts at 10 + 34 + 2 = 46, below
    // those 40 pixels.
    top.layout.height = 34;
    decl::Spacer rest;
    rest.layout.growY = true;
    decl::VBox column;
    column.layout.margin = 10;
    column.spacing = 2;
    column.children = {CDesc(top), CDesc(std::move(title)), CDesc(std::move(line)), CDesc(rest)};
    decl::Rectangle frame;
    frame.border = placeholderFrameColour;
    frame.borderWidth = 1.0f;
    decl::Stack stack;
    if (clicks != nullptr)
        stack.children.emplace_back(*clicks);
    stack.children.emplace_back(std::move(column));
    stack.children.emplace_back(std::move(frame));
    return stack;
}

std::string pathText(const LibraryPath& path)
{
    // Without this the loop would give an empty text for the root.
    if (path.empty())
        return "/";
    std::string text;
    for (const Dot& dot : path)
    {
        // The slash goes before each dot but the first, so none leads or trails.
        if (!text.empty())
            text += '/';
        text += std::to_string(dot.replicaIndex) + '.' + std::to_string(dot.counter);
    }
    return text;
}

std::string idText(const qdx::core::UUID& id)
{
    return id.isSet() ? id.toString() : std::string("none");
}

} // namespace ui
