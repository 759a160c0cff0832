#pragma once

// The program's version, one text for everything that names it (the window
// title, the backend's user agent, the stored session, later the About text
// and the capture metadata). The build takes it from the VERSION file.

#ifndef GRAVELUME_VERSION
#error "GRAVELUME_VERSION comes from the build (cmake/Plugin.cmake)"
#endif

namespace qdx::core
{
inline constexpr const char* programVersion = GRAVELUME_VERSION;
} // namespace qdx::core
