#pragma once

// The few places where the program meets the operating system, kept together
// so that each platform substitute lives in one spot.

#include <filesystem>

namespace qdx::core
{

// The account's home folder: $HOME when set and not empty, else the home that
// the user database gives this process's effective user (a plug-in host or a
// service may run without HOME); empty when neither names one.
std::filesystem::path getHomeFolder();

// The folder that holds the log file, the database and the blob store:
// $GRAVELUME_DATA_DIR when set (tests and tools point it at a temporary
// folder), else $XDG_DATA_HOME/QDX/Gravelume, else
// <getHomeFolder()>/.local/share/QDX/Gravelume; empty when there is no home
// either. Never the shared temporary folder, where another account could
// make it first. Not created here.
std::filesystem::path getDataFolder();

// Process-wide override of getDataFolder (empty path clears it).
void setDataFolderOverride(const std::filesystem::path& folder);

} // namespace qdx::core
