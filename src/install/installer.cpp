#include "installer.h"

#include <cstring>

#include "failure_report.h"
#include "messages/show_message.h"

namespace
{

constexpr int dir_size = 500;
constexpr int target_path_size = 512;

// The working directory at start, and the copy the target folder is formed
// from. Static, as they live for the whole run.
char start_dir[dir_size];
char base_dir[dir_size];

// The target folder's text, then that text with a separator, then with each
// match's name written at name_pos.
char target_path[target_path_size];
char* name_pos;

// What went wrong in the current run, and the failure box's text made from
// it.
failure_record record;
char failure_text[failure_text_size];

// Appends text at the end of target_path; false, with nothing written, when
// it would not fit.
bool append_to_target(const char* text)
{
    const std::size_t used = std::strlen(target_path);
    const std::size_t extra = std::strlen(text);
    if (used + extra >= sizeof target_path) {
        return false;
    }
    std::memcpy(target_path + used, text, extra + 1);
    return true;
}

// A name too long for the find record comes as much of it as fits, without
// its terminating zero (wine writes the whole characters that fit and leaves
// the rest of the record as it was). The record's name is filled before each
// search call with a byte that no multi-byte ANSI code page uses, neither
// UTF-8 nor a lead or trail byte of the double-byte ones, so a record without
// a zero is known for a cut name, and the fill tells where the cut ends. In a
// single-byte code page every name fits with its zero.
constexpr char name_fill = '\xFF';

HANDLE find_first(const char* pattern, WIN32_FIND_DATAA* match)
{
    std::memset(match->cFileName, name_fill, sizeof match->cFileName);
    return FindFirstFileA(pattern, match);
}

BOOL find_next(HANDLE search, WIN32_FIND_DATAA* match)
{
    std::memset(match->cFileName, name_fill, sizeof match->cFileName);
    return FindNextFileA(search, match);
}

// Copies one match into the target folder and deletes the source once the
// copy is there. False when the match stays out of the target folder.
bool move_one(const WIN32_FIND_DATAA& match)
{
    const std::size_t name_length = strnlen(match.cFileName, sizeof match.cFileName);
    if (name_length == sizeof match.cFileName) {
        const void* fill = std::memchr(match.cFileName, name_fill, sizeof match.cFileName);
        const std::size_t written = fill != nullptr
                                        ? static_cast<std::size_t>(static_cast<const char*>(fill) - match.cFileName)
                                        : sizeof match.cFileName;
        note_cut_name(&record, match.cFileName, written, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const std::size_t room = static_cast<std::size_t>(target_path + sizeof target_path - name_pos);
    if (name_length >= room) {
        note_left_out(&record, match.cFileName, name_length, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(name_pos, match.cFileName, name_length + 1);

    if (!copy_file_durably(match.cFileName, target_path, FALSE)) {
        const DWORD error = GetLastError();
        note_left_out(&record, match.cFileName, name_length, error,
                      error == error_case_twin ? case_twin_name() : nullptr);
        return false;
    }
    // A source held open elsewhere for a moment (a virus scanner, the search
    // indexer) is deleted once it is let go. One that cannot be deleted
    // (read-only, held for good) stays beside its copy; the file is installed
    // all the same, and so is one whose name leads to a file elsewhere, which
    // its removal would reach. Before each try the copy must still stand in
    // LIB, as another file than the source: another process may have
    // swapped LIB meanwhile, and then the source stays and the unit is
    // reported.
    for (int tries = 1;; ++tries) {
        if (!copy_still_in_place(match.cFileName, target_path)) {
            const DWORD error = GetLastError();
            if (error == error_source_elsewhere) {
                break;
            }
            note_left_out(&record, match.cFileName, name_length, error);
            return false;
        }
        if (DeleteFileA(match.cFileName) || !wait_before_retry(GetLastError(), match.dwFileAttributes, tries)) {
            break;
        }
    }
    return true;
}

} // namespace

bool move_matching_files(const char* pattern, const char* dir_suffix)
{
    start_retry_budget();

    // The texts are joined plainly: at the root of a drive the target folder's
    // text holds two separators in a row.
    target_path[0] = '\0';
    if (!append_to_target(base_dir) || !append_to_target(dir_suffix)) {
        note_problem(&record, lib_not_made, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }

    // A LIB that is there but cannot be entered may still take the copies
    // (they reach paths the ANSI calls do not), so only a LIB that could not
    // be made fails the run at once; the copies tell about the other.
    bool lib_missing = false;
    if (!SetCurrentDirectoryA(target_path)) {
        const DWORD entering = GetLastError();
        if (!CreateDirectoryA(target_path, nullptr)) {
            const DWORD making = GetLastError();
            lib_missing = making != ERROR_ALREADY_EXISTS;
            note_problem(&record, lib_not_made, lib_missing ? making : entering);
        }
    }

    // The search and the bare source names are relative to the start folder.
    if (!SetCurrentDirectoryA(start_dir)) {
        note_problem(&record, start_not_reentered, GetLastError());
        return false;
    }

    if (!append_to_target("\\")) {
        note_problem(&record, lib_not_made, ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    name_pos = target_path + std::strlen(target_path);

    WIN32_FIND_DATAA match;
    HANDLE search = find_first(pattern, &match);
    if (search == INVALID_HANDLE_VALUE) {
        // Nothing matches, unless the search could not start at all.
        const DWORD reason = GetLastError();
        if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_NO_MORE_FILES) {
            return !lib_missing;
        }
        note_problem(&record, search_not_started, reason);
        return false;
    }

    bool all_moved = !lib_missing;
    do {
        if ((match.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        if (!move_one(match)) {
            all_moved = false;
        }
    } while (find_next(search, &match));
    // A search that broke off may have left matches unseen.
    const DWORD end = GetLastError();
    if (end != ERROR_NO_MORE_FILES) {
        note_problem(&record, search_broke_off, end);
        all_moved = false;
    }

    FindClose(search);
    return all_moved;
}

namespace
{

// One whole attempt, from reading the working folder to the last match.
bool install()
{
    clear_record(&record);

    // A directory that does not fit start_dir (or cannot be read) is never
    // acted on: 0 is a failure, and 499 or more is the size needed.
    const DWORD length = GetCurrentDirectoryA(dir_size - 1, start_dir);
    if (length == 0) {
        note_problem(&record, working_folder_unreadable, GetLastError());
        return false;
    }
    if (length >= dir_size - 1) {
        note_problem(&record, working_folder_too_long, 0);
        return false;
    }
    // Nothing is made or moved among the system's files.
    if (in_windows_folder(start_dir)) {
        note_problem(&record, in_windows_folder_refused, 0);
        return false;
    }
    const std::size_t used = strnlen(start_dir, dir_size - 1);
    std::memcpy(base_dir, start_dir, used);
    base_dir[used] = '\0';
    return move_matching_files("*.dcu", "\\LIB");
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // Retry runs everything again; Cancel, or a box that cannot be shown,
    // ends the run.
    while (!install()) {
        build_failure_text(record, failure_text, sizeof failure_text);
        if (!ask_to_retry(failure_text)) {
            return 1;
        }
    }
    show_message(success_message);
    return 0;
}
