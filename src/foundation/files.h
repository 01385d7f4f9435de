#pragma once
// Where the program keeps its files, and the small file operations it needs.

#include <string>

#include "platform/atomic_file.h"

// Names another configuration directory (tests, a second installation).
inline constexpr char CONFIG_DIR_VARIABLE[] = "HARVANE_CONFIG_DIR";

// "$HARVANE_CONFIG_DIR", else "$XDG_CONFIG_HOME/Vornic Applications", else
// "~/.config/Vornic Applications".
std::string GetConfigDirectory();
// "$XDG_DATA_HOME/Vornic Applications", else "~/.local/share/Vornic Applications".
std::string GetDataDirectory();

// Creates the directory and its parents (mode 0700 for what it makes);
// 0 or an errno value.
int MakeDirectories(const std::string& path);

// Checks the configuration and the data folder, and every folder above
// them, before anything is made in them, and keeps their descriptors for
// every later open (platform::OpenCheckedFolder). False with the folder at
// fault, what is wrong and the command that mends it in `problem`.
bool OpenProfileFolders(std::string& problem);
// The same for the configuration folder alone (the settings command line).
bool OpenConfigFolder(std::string& problem);
// Lets go of what OpenProfileFolders kept.
void CloseProfileFolders();

// The whole-file read and the atomic write are the platform's, shared with
// the key container.
using platform::ReadWholeFile;
using platform::WriteFileAtomically;
