// The installation: moving the library's unit files into LIB and telling the
// user how it went.
#pragma once

#include "platform/platform.h"

// What the user is told at the end of a run. The failure box goes on below
// the message with what went wrong (failure_report.h).
inline constexpr char success_message[] = "Quarnel successfully installed!";
inline constexpr char failure_message[] = "Quarnel installation failed: some files could not be moved to LIB.";

// Moves every entry of the working directory that matches pattern into the
// folder base_dir + dir_suffix, creating the folder when it is missing, and
// leaves start_dir as the working directory. A source is deleted only once
// its copy succeeded; folders are left where they are. Returns true when no
// match was left out of the target folder and the search ran to its end;
// what went wrong is noted for the failure box.
bool move_matching_files(const char* pattern, const char* dir_suffix);
