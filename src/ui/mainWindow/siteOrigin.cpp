/*
 * Returns the build's site origin from one static string, built on the first call.
 */
#include "ui/mainWindow/siteOrigin.h"

#ifndef GRAVELUME_SITE_ORIGIN
#error "GRAVELUME_SITE_ORIGIN is set by the build (src/CMakeLists.txt)"
#endif

namespace ui
{

const std::string& siteOrigin()
{
    static const std::string origin = GRAVELUME_SITE_ORIGIN;
    return origin;
}

} // namespace ui
