#pragma once

// The product's web site: scheme, host and optional port, without a
// trailing slash. A build setting; an unconfigured build's never resolves.

#include <string>

namespace ui
{

const std::string& siteOrigin();

} // namespace ui
