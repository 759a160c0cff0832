#pragma once

// The few places where the program meets the operating system, kept together
// so that each platform substitute lives in one spot.

#include <filesystem>

namespace qdx::core
{

// The folder that holds the log file, the database and the blob store:
// $GRAVELUME_DATA_DIR when set (tests and tools point it at a temporary
// folder), else $XDG_DATA_HOME/QDX/Gravelume, else ~/.local/share/QDX/Gravelume.
// Not created here.
std::filesystem::path getDataFolder();

// Process-wide override of getDataFolder (empty path clears it).
void setDataFolderOverride(const std::filesystem::path& folder);

} // namespace qdx::core
