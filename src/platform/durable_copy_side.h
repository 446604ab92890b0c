// The steps of the durable copy, of the sweep of temporaries and of a wait,
// as each side carries them out with its system's calls (host/platform.cpp,
// windows/platform.cpp). What to do with them, and when to try again, is
// decided once for both sides, in durable_copy.cpp. Private to the layer.
//
// The copy's steps work on the paths side_take_paths was last given; each
// returns 0 when it succeeded, else the error, in the side's codes.
#pragma once

#include <cstddef>

#include "win32.h"

// What a side's error means to the shared decisions.
enum class error_kind {
    other,       // a failure that trying again does not change
    not_found,   // the file or its folder is not there
    exists,      // the name is taken
    interrupted, // the call was interrupted before it was done (EINTR)
    in_use,      // another process holds the file: a sharing or lock violation, EBUSY
    denied,      // access denied, which Windows also gives a rename over, or a removal of, a file held open
};
error_kind side_error_kind(DWORD error);

// A clock that never goes back, in milliseconds, and a wait.
unsigned long long side_milliseconds();
void side_sleep(DWORD milliseconds);

// What GetLastError reports next.
void side_set_last_error(DWORD error);

DWORD side_process_id();
// False for a process that runs, and whenever that cannot be told.
bool side_process_has_ended(DWORD pid);

// Fills buffer with size bytes from the system's random source.
DWORD side_random(void* buffer, std::size_t size);

// A file as the system tells it from every other: the volume (or device) and
// the file's number on it.
struct file_identity {
    unsigned long long volume = 0;
    unsigned long long file = 0;
};

inline bool operator==(const file_identity& a, const file_identity& b)
{
    return a.volume == b.volume && a.file == b.file;
}

// The length of path's folder, up to and with its last separator (either
// slash: the host's paths may hold '/'); 0 for a bare name.
template <typename Char> std::size_t folder_part(const Char* path)
{
    std::size_t length = 0;
    for (std::size_t i = 0; path[i] != Char{}; ++i) {
        if (path[i] == Char{'\\'} || path[i] == Char{'/'}) {
            length = i + 1;
        }
    }
    return length;
}

// Takes the source's and the destination's paths, as the caller wrote them.
DWORD side_take_paths(LPCSTR source, LPCSTR destination);
// Lets go of what one copy's steps hold (descriptors, handles); the folder
// side_open_folder opened stays open.
void side_end_copy();

// Opens the destination's folder for the copies into it that follow, until
// it is opened again. Where a side works relative to it, every step of those
// copies acts in that folder, wherever its path leads meanwhile.
DWORD side_open_folder();

// Calls is_stale with the name of each entry of the open folder that may be
// a temporary, as ASCII, and removes those it answers true for that are
// regular files with no other name, never following a link and never
// changing anything of another file.
void side_sweep(bool (*is_stale)(const char* name));

// The same in the source's folder: where LIB was swapped for a link to it, a
// copy's temporary may have been made there.
void side_sweep_source_folder(bool (*is_stale)(const char* name));

// Whether the source is a file that can be copied (not a folder or a pipe).
DWORD side_look_at_source(bool* is_file);

struct destination_facts {
    bool is_folder = false;
    bool read_only = false;
};
// Fails with an error of the kind not_found when there is no destination.
DWORD side_look_at_destination(destination_facts* facts);
// The existing destination's identity, and whether it is the source's own
// file.
DWORD side_identify_destination(file_identity* identity, bool* same_as_source);
// The name under which the destination's folder holds the existing
// destination, in the ANSI code page, within room bytes; *differs when that
// is not the destination's name exactly (a folder that finds names without
// regard to case found it by another).
DWORD side_destination_name(char* name, std::size_t room, bool* differs);

// Writes the source into a new temporary of that name in the destination's
// folder; fails, with nothing left of it, when anything of that name exists
// (a link too: it is never followed) or the copy fails.
DWORD side_write_temporary(const char* name);
// Puts the temporary's contents on stable storage and checks that they are
// as long as the source.
DWORD side_flush_temporary();
// Puts the temporary in the destination's place in one step, replacing an
// existing destination or failing when there is one.
DWORD side_put_in_place(bool replace);
// The identity of the copy once in place, told through what wrote it, after
// the rename: a FAT file's number may change when it is renamed.
DWORD side_identify_copy(file_identity* copy);
DWORD side_remove_temporary();
// Lets go of the copy once it is in place.
DWORD side_close_copy();
// Puts the destination's new name on stable storage.
DWORD side_flush_folder();

// The identities of the files that now stand under the destination's name
// and under the source's name (the one a removal of the source would
// remove; *source_there false when there is none); an error of the kind
// not_found when there is no destination. *source_elsewhere tells that the
// source's name leads elsewhere than to its folder's own entry of that name,
// as a file link that the system follows even when asked not to does (wine's
// do, and wine's removal of one removes its target): a removal by that name
// would act on someone else's file.
DWORD side_identify_names(file_identity* destination, file_identity* source, bool* source_there,
                          bool* source_elsewhere);
