#pragma once

// Readable type names for error messages ("Can't compare values of type ...",
// "Component not registered for type: ...").

#include <string>
#include <typeindex>
#include <typeinfo>

// The platform's name of the type, demangled where the platform mangles it
// (e.g. "ui::declarative::Label"); the raw name when demangling fails.
std::string readableTypeName(const std::type_info& type);
std::string readableTypeName(std::type_index type);
