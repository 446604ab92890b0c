// The installation: moving the library's unit files into LIB and telling the
// user how it went.
#pragma once

#include "platform/platform.h"

constexpr int dir_size = 500;
constexpr int target_path_size = 512;

// The working directory at start, and the copy the target folder is formed
// from. Static, as they live for the whole run.
extern char start_dir[dir_size];
extern char base_dir[dir_size];

// The target folder's text, then that text with a separator, then with each
// match's name written at name_pos.
extern char target_path[target_path_size];
extern char* name_pos;

extern const char* const success_message;
extern const char* const failure_message;

// Moves every entry of the working directory that matches pattern into the
// folder base_dir + dir_suffix, creating the folder when it is missing, and
// leaves start_dir as the working directory. A source is deleted only once
// its copy succeeded; folders are left where they are. Returns true when no
// match was left out of the target folder and the search ran to its end.
bool move_matching_files(const char* pattern, const char* dir_suffix);
