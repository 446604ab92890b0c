#include "installer.h"

#include <cstring>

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

// Copies one match into the target folder and deletes the source once the
// copy is there. False when the match stays out of the target folder.
bool move_one(const WIN32_FIND_DATAA& match)
{
    const std::size_t room = static_cast<std::size_t>(target_path + sizeof target_path - name_pos);
    const std::size_t name_length = strnlen(match.cFileName, sizeof match.cFileName);
    if (name_length >= room || name_length == sizeof match.cFileName) {
        return false;
    }
    std::memcpy(name_pos, match.cFileName, name_length + 1);

    if (!copy_file_durably(match.cFileName, target_path, FALSE)) {
        return false;
    }
    // A source held open elsewhere for a moment (a virus scanner, the search
    // indexer) is deleted once it is let go. One that cannot be deleted
    // (read-only, held for good) stays beside its copy; the file is installed
    // all the same.
    for (int tries = 1; !DeleteFileA(match.cFileName); ++tries) {
        if (!wait_before_retry(GetLastError(), match.dwFileAttributes, tries)) {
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
        return false;
    }

    if (!SetCurrentDirectoryA(target_path)) {
        CreateDirectoryA(target_path, nullptr);
    }

    // The search and the bare source names are relative to the start folder.
    if (!SetCurrentDirectoryA(start_dir)) {
        return false;
    }

    if (!append_to_target("\\")) {
        return false;
    }
    name_pos = target_path + std::strlen(target_path);

    WIN32_FIND_DATAA match;
    HANDLE search = FindFirstFileA(pattern, &match);
    if (search == INVALID_HANDLE_VALUE) {
        // Nothing matches, unless the search could not start at all.
        const DWORD reason = GetLastError();
        return reason == ERROR_FILE_NOT_FOUND || reason == ERROR_NO_MORE_FILES;
    }

    bool all_moved = true;
    do {
        if ((match.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        if (!move_one(match)) {
            all_moved = false;
        }
    } while (FindNextFileA(search, &match));
    // A search that broke off may have left matches unseen.
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        all_moved = false;
    }

    FindClose(search);
    return all_moved;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    bool installed = false;

    // A directory that does not fit start_dir (or cannot be read) is never
    // acted on: 0 is a failure, and 499 or more is the size needed.
    const DWORD length = GetCurrentDirectoryA(dir_size - 1, start_dir);
    if (length != 0 && length < dir_size - 1) {
        const std::size_t used = strnlen(start_dir, dir_size - 1);
        std::memcpy(base_dir, start_dir, used);
        base_dir[used] = '\0';
        installed = move_matching_files("*.dcu", "\\LIB");
    }

    show_message(installed ? success_message : failure_message);
    return installed ? 0 : 1;
}
