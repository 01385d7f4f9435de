#pragma once
// Where the program keeps its files, and the small file operations it needs.

#include <string>

// Names another configuration directory (tests, a second installation).
inline constexpr char CONFIG_DIR_VARIABLE[] = "HARVANE_CONFIG_DIR";

// "$HARVANE_CONFIG_DIR", else "$XDG_CONFIG_HOME/Vornic Applications", else
// "~/.config/Vornic Applications".
std::string GetConfigDirectory();
// "$XDG_DATA_HOME/Vornic Applications", else "~/.local/share/Vornic Applications".
std::string GetDataDirectory();
// "$XDG_RUNTIME_DIR", else the temporary directory.
std::string GetRuntimeDirectory();

// Creates the directory and its parents (mode 0700 for what it makes);
// 0 or an errno value.
int MakeDirectories(const std::string& path);

// 0 and the whole content, or an errno value (ENOENT when there is no file).
int ReadWholeFile(const std::string& path, std::string& content);

// Writes a temporary file beside the target, flushes it and renames it over
// the target, so a reader sees the old file or the new one, never half of
// one. 0 or an errno value.
int WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode);
