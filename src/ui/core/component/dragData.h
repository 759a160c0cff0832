#pragma once

// What a drag carries to the drop actions of input areas: for a drag started
// inside the program, the payload its source chose (any comparable value) and
// no files; for files dragged in from outside, a std::nullptr_t payload (so
// two file drags compare by their files alone) and the paths in the order the
// platform lists them, as UTF-8.

#include "ui/core/component/comparableAny.h"

#include <string>
#include <vector>

namespace ui::declarative
{

struct DragData
{
    ComparableAny data;
    std::vector<std::string> files;

    // Payloads by the payload's own equality (different types are unequal),
    // files element by element.
    friend bool operator==(const DragData&, const DragData&) = default;
};

} // namespace ui::declarative
