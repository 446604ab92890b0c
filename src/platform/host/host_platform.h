// Host-only parts of the platform layer: what the host start-up and the tests
// need beyond the Win32 names.
#pragma once

#include <string>

// Builds the text GetCommandLineA returns: the first argument exactly as
// given, then each further argument after one space, wrapped in double quotes
// when it is empty or holds a space or tab.
std::string host_join_command_line(int argc, const char* const* argv);

// Sets the text GetCommandLineA returns.
void host_set_command_line(const std::string& command_line);

// Turns a path text with '\' separators into a host path.
std::string host_path(const char* win_path);
