#pragma once

// What a hosted composite shows until its own screen is built: a frame over
// its area with its name and one line saying what it was given (a slot, a
// path), so that a look at the window, and a test, can tell which one sits
// where and what it shows.

#include "core/uuid.h"
#include "services/library/libraryPath.h"
#include "ui/core/component/cDesc.h"
#include "ui/core/component/pointerInput.h"

#include <cstdint>
#include <string>

namespace ui
{

constexpr std::uint32_t placeholderFrameColour = 0xff5a5a66;
constexpr std::uint32_t placeholderTextColour = 0xffb4b4be;

// "name" over "detail", in a one-pixel frame filling the area. With a click
// action the whole area takes the clicks.
CDesc placeholderFrame(const std::string& name, const std::string& detail,
                       const declarative::InputArea* clicks = nullptr);

// "1.2/3.4": each dot as replica index and counter; "/" for the root.
std::string pathText(const LibraryPath& path);
// The id's text, or "none" for the nil id.
std::string idText(const qdx::core::UUID& id);

} // namespace ui
