// The platform calls the installer makes. The Win32 subset comes from the
// side's win32.h, which the build picks: the system's <windows.h> on Windows,
// declarations of our own on the host. The copy is an operation of our own on
// both sides, because the system's CopyFileA neither flushes the copy nor
// keeps a half-written one out of the destination's name.
#pragma once

#include <cstddef>

#include "win32.h"

// Copies lpExistingFileName to lpNewFileName as CopyFileA does, with its
// arguments and its result, and more: the copy is written under a temporary
// name in the destination's folder (one that never matches "*.dcu"), flushed
// to stable storage and only then put in the destination's place in one step,
// so the destination holds its old file or the whole new one, never a part.
// A read-only destination is not replaced, nor one this run of the program
// installed that its folder found under a name differing in case
// (error_case_twin). The copy is never read-only itself, and the temporary is
// created only where nothing, not even a link, stands under its name. On
// failure nothing is left behind and the old destination is as it was, and
// GetLastError tells why. The first copy into a folder in a pass of the move
// (see start_retry_budget) also removes from it, and from the source's
// folder, the temporaries that processes no longer running left there
// (regular files with no other name, never through a link). A step that
// fails because another process holds a file for a moment is tried again, as
// wait_before_retry says.
BOOL copy_file_durably(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);

// The layer's own reasons for a copy that failed or a source that must stay,
// as GetLastError gives them. Bit 29 marks a code of the application's, which
// no system code carries; the host's errno codes (host_errors.h) carry it
// with a number below 0x10000.
//
// The destination was found under another name, one that differs in case
// (or is another's short name), of a file this run of the program put in its
// folder: another unit of the same name apart from case. case_twin_name
// tells that file's name.
constexpr DWORD error_case_twin = 0x20010001u;
// The file under the destination's name is no longer the copy (another
// process replaced or moved it, or the destination's folder was swapped), or
// the source's name now stands for the copy itself.
constexpr DWORD error_copy_not_in_place = 0x20010002u;
// The copy is in place, but the source's name leads elsewhere than to its
// folder's own entry (under wine, a unit that is a link to a file: opened, and
// removed, as that file): the source must stay, and the unit is installed.
constexpr DWORD error_source_elsewhere = 0x20010003u;

// After copy_file_durably(lpExistingFileName, lpNewFileName, ...) succeeded:
// whether the file under lpNewFileName's name is still the copy it made and
// lpExistingFileName names another file, its folder's own entry, so that
// the source may be deleted and the file stays in the destination's folder.
// Where a side works relative to the folder it opened for the copy, the
// destination's name is looked up there. FALSE otherwise, with GetLastError
// error_copy_not_in_place, error_source_elsewhere or the error that kept it
// from telling; also for other paths than the last successful copy's.
BOOL copy_still_in_place(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);

// The name, in its folder, of the file this run put there that made the last
// copy_file_durably fail with error_case_twin; "" before any did.
const char* case_twin_name();

// Starts a pass of the move: the time that waits for held files may take is
// whole again (5 s for all the waits of the pass together), and the next copy
// into each folder sweeps it again.
void start_retry_budget();

// After a removal of a file (its attributes as the search found them) failed
// with error on its try number tries: when the failure may pass (another
// process holds the file: a sharing or lock violation, or access denied to a
// file that is not read-only; on the host EINTR or EBUSY) and the pass's
// budget is not spent, waits (10 ms, growing with the tries to 500 ms, never
// past the budget) and returns true; otherwise returns false at once.
bool wait_before_retry(DWORD error, DWORD attributes, int tries);

// Whether folder, the working folder as GetCurrentDirectoryA gave it, is the
// Windows folder or lies inside it (GetWindowsDirectoryW and
// GetSystemWindowsDirectoryW on Windows: both taken as full paths and
// compared by whole components, without regard to case, as the file system
// compares names). False when that cannot be told. The host has no Windows
// folder: never.
bool in_windows_folder(LPCSTR folder);

// The number of bytes of the character of the process's ANSI code page that
// begins at text, which is not at its terminating zero: 2 to 4 for a whole
// multi-byte character (UTF-8, or a lead byte and its trail byte in a
// double-byte code page), 1 for every other byte. Never reaches past the
// terminating zero.
std::size_t ansi_character_length(const char* text);

// The system's words for an error code as GetLastError gives it, in the ANSI
// code page, zero-terminated within room bytes and cut between whole
// characters: on Windows the system's message in the user's language, on the
// host strerror's for a failure that came from errno and a fixed wording for
// the Win32 codes the host layer gives. One line, without a closing full
// stop; "error N" when the system has no words for the code.
void describe_error(DWORD error, char* text, std::size_t room);
