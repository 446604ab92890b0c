// The Windows side of the platform layer: the steps of the durable copy and
// of the sweep, and the wait, with the system's calls; what to do with them is
// decided in durable_copy.cpp, for both sides. The Win32 names themselves are
// the system's.
//
// The copy goes through a temporary in the destination's folder: the system's
// CopyFileW writes it (so attributes and times come out as CopyFileA makes
// them), FlushFileBuffers puts it on stable storage, and one MoveFileExW puts
// it in the destination's place; the folder is flushed after. A run killed
// part way leaves at most a temporary, never a part of a file under the
// destination's name, and a later run removes that temporary.
//
// The flow hands over ANSI paths. All the work here is done on them turned
// into full wide paths behind "\\?\", which MAX_PATH does not limit: the
// temporary's name is longer than many a unit's, so an ANSI call on it could
// fail where the CopyFileA on the unit's own name succeeds, and an ANSI call
// that could not reach a temporary would leave it behind.
//
// Every system call goes through the table in system_calls.h, so that a test
// build can log the calls and make any one of them fail.
#include "platform/platform.h"
#include "platform/durable_copy_side.h"
#include "system_calls.h"

#include <cstring>
#include <cwchar>

namespace
{

// The longest path the system takes in wide form, "\\?\" included.
constexpr DWORD long_path_room = 32768;

// What the sweep asks the system for: every name that may be a temporary.
const char temporary_pattern[] = ".quarnel-*.partial";

wchar_t converted[long_path_room]; // an ANSI path turned into UTF-16 as it stands
wchar_t source[long_path_room];
wchar_t destination[long_path_room];
wchar_t folder[long_path_room]; // the destination's folder, with its separator
// The folder, then a temporary's or a found entry's name.
wchar_t temporary[long_path_room + MAX_PATH];
std::size_t folder_length;
WIN32_FILE_ATTRIBUTE_DATA source_data;
// The temporary's attributes as CopyFileW made them, read at its first flush:
// a flush tried again after one whose putting back of the read-only attribute
// failed must still put it back.
DWORD temporary_attributes;

// The last error of a call that failed; one that set none still fails.
DWORD failure()
{
    const DWORD error = system_calls.GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

// Turns path, as an ANSI call would read it, into its full form behind
// "\\?\" ("\\?\UNC\" for a share) in full; 0, or the error.
DWORD to_long_path(LPCSTR path, wchar_t* full)
{
    // The ANSI calls read a path in the ANSI code page, or in the OEM one
    // when the process has asked for it.
    const UINT code_page = system_calls.AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    if (system_calls.MultiByteToWideChar(code_page, 0, path, -1, converted, static_cast<int>(long_path_room)) == 0) {
        return failure();
    }
    // The full path is written 6 characters in, to leave room for the prefix
    // in front of it.
    constexpr std::size_t at = 6;
    wchar_t* const written = full + at;
    const DWORD length = system_calls.GetFullPathNameW(converted, long_path_room - at, written, nullptr);
    if (length == 0) {
        return failure();
    }
    if (length >= long_path_room - at) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (std::wcsncmp(written, L"\\\\?\\", 4) == 0 || std::wcsncmp(written, L"\\\\.\\", 4) == 0) {
        // Already a path the system takes as it stands.
        std::wmemmove(full, written, length + 1);
    } else if (std::wcsncmp(written, L"\\\\", 2) == 0) {
        // "\\server\share\..." becomes "\\?\UNC\server\share\...": the prefix
        // takes the place of the first of the two backslashes.
        std::wmemcpy(full, L"\\\\?\\UNC", 7);
    } else {
        // "C:\..." becomes "\\?\C:\...".
        std::wmemmove(full + 4, written, length + 1);
        std::wmemcpy(full, L"\\\\?\\", 4);
    }
    return 0;
}

// Appends ASCII text at temporary[at]; false when it would not fit.
bool put_text(std::size_t* at, const char* text)
{
    const std::size_t length = std::strlen(text);
    if (*at + length >= sizeof temporary / sizeof temporary[0]) {
        return false;
    }
    for (std::size_t i = 0; i <= length; ++i) {
        temporary[*at + i] = static_cast<unsigned char>(text[i]);
    }
    *at += length;
    return true;
}

// Keeps the destination's folder, up to and with its last separator.
void take_folder()
{
    std::size_t length = 0;
    for (std::size_t i = 0; destination[i] != L'\0'; ++i) {
        if (destination[i] == L'\\') {
            length = i + 1;
        }
    }
    std::wmemcpy(folder, destination, length);
    folder[length] = L'\0';
    folder_length = length;
}

// Starts temporary with the folder.
void start_temporary()
{
    std::wmemcpy(temporary, folder, folder_length + 1);
}

// A temporary carries the read-only attribute of its source, which would
// stop the delete.
DWORD remove_temporary()
{
    system_calls.SetFileAttributesW(temporary, FILE_ATTRIBUTE_NORMAL);
    return system_calls.DeleteFileW(temporary) ? 0 : failure();
}

// Puts the temporary's contents on stable storage, checking that they are as
// long as the source was: a read that failed must not pass for the end of
// the file. The read-only attribute is lifted for the flush, which needs
// write access, and put back. Others may read the file meanwhile (a scanner
// looking at a new file): our own writes are over.
DWORD flush_temporary()
{
    if (temporary_attributes == INVALID_FILE_ATTRIBUTES) {
        temporary_attributes = system_calls.GetFileAttributesW(temporary);
        if (temporary_attributes == INVALID_FILE_ATTRIBUTES) {
            return failure();
        }
    }
    const DWORD attributes = temporary_attributes;
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (read_only && !system_calls.SetFileAttributesW(temporary, writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) {
        return failure();
    }
    DWORD error = 0;
    const HANDLE file = system_calls.CreateFileW(temporary, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = failure();
    } else {
        LARGE_INTEGER size;
        if (!system_calls.GetFileSizeEx(file, &size)) {
            error = failure();
        } else if (static_cast<DWORD>(size.QuadPart & 0xffffffff) != source_data.nFileSizeLow ||
                   static_cast<DWORD>(size.QuadPart >> 32) != source_data.nFileSizeHigh) {
            // The copy came out of another length than the source had.
            error = ERROR_READ_FAULT;
        } else if (!system_calls.FlushFileBuffers(file)) {
            error = failure();
        }
        if (!system_calls.CloseHandle(file) && error == 0) {
            error = failure();
        }
    }
    if (read_only && !system_calls.SetFileAttributesW(temporary, attributes) && error == 0) {
        error = failure();
    }
    return error;
}

} // namespace

error_kind side_error_kind(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return error_kind::not_found;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return error_kind::exists;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return error_kind::in_use;
    case ERROR_ACCESS_DENIED:
        return error_kind::denied;
    default:
        return error_kind::other;
    }
}

unsigned long long side_milliseconds()
{
    return system_calls.GetTickCount64();
}

void side_sleep(DWORD milliseconds)
{
    system_calls.Sleep(milliseconds);
}

void side_set_last_error(DWORD error)
{
    system_calls.SetLastError(error);
}

DWORD side_process_id()
{
    return system_calls.GetCurrentProcessId();
}

// A process that no longer exists cannot be opened at all; one that exists
// but is closed to us (access denied) counts as running.
bool side_process_has_ended(DWORD pid)
{
    const HANDLE process = system_calls.OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return system_calls.GetLastError() == ERROR_INVALID_PARAMETER;
    }
    const bool ended = system_calls.WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    system_calls.CloseHandle(process);
    return ended;
}

DWORD side_take_paths(LPCSTR source_path, LPCSTR destination_path)
{
    DWORD error = to_long_path(destination_path, destination);
    if (error == 0) {
        error = to_long_path(source_path, source);
    }
    if (error == 0) {
        take_folder();
    }
    return error;
}

void side_end_copy() {}

// The pattern also meets generated short names, and names that are not
// ASCII: the long name decides, and ours are ASCII.
void side_sweep(bool (*is_stale)(const char* name))
{
    std::size_t at = folder_length;
    start_temporary();
    if (!put_text(&at, temporary_pattern)) {
        return;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = system_calls.FindFirstFileW(temporary, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        char name[MAX_PATH];
        std::size_t i = 0;
        for (; found.cFileName[i] != L'\0' && found.cFileName[i] < 0x80 && i + 1 < sizeof name; ++i) {
            name[i] = static_cast<char>(found.cFileName[i]);
        }
        name[i] = '\0';
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || found.cFileName[i] != L'\0' ||
            !is_stale(name)) {
            continue;
        }
        // The name is ASCII and shorter than MAX_PATH, and temporary has
        // room for MAX_PATH characters after the folder.
        start_temporary();
        std::wcscpy(temporary + folder_length, found.cFileName);
        remove_temporary();
    } while (system_calls.FindNextFileW(search, &found));
    system_calls.FindClose(search);
}

DWORD side_look_at_source(bool* is_file)
{
    if (!system_calls.GetFileAttributesExW(source, GetFileExInfoStandard, &source_data)) {
        return failure();
    }
    *is_file = (source_data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return 0;
}

DWORD side_look_at_destination(destination_facts* facts)
{
    const DWORD attributes = system_calls.GetFileAttributesW(destination);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return failure();
    }
    facts->is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts->read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    return 0;
}

// The files' identities: the volume and the file index.
DWORD side_is_same_file(bool* same)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE from = system_calls.CreateFileW(source, 0, share, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD error = from == INVALID_HANDLE_VALUE ? failure() : 0;
    const HANDLE to = error == 0 ? system_calls.CreateFileW(destination, 0, share, nullptr, OPEN_EXISTING, 0, nullptr)
                                 : INVALID_HANDLE_VALUE;
    if (error == 0 && to == INVALID_HANDLE_VALUE) {
        error = failure();
    }
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (error == 0 &&
        (!system_calls.GetFileInformationByHandle(from, &a) || !system_calls.GetFileInformationByHandle(to, &b))) {
        error = failure();
    }
    if (error == 0) {
        *same = a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                a.nFileIndexLow == b.nFileIndexLow;
    }
    if (from != INVALID_HANDLE_VALUE) {
        system_calls.CloseHandle(from);
    }
    if (to != INVALID_HANDLE_VALUE) {
        system_calls.CloseHandle(to);
    }
    return error;
}

// The system's CopyFileW writes the temporary, failing if the name exists.
// A copy that broke off (a full disk) leaves a part behind, which goes.
DWORD side_write_temporary(const char* name)
{
    std::size_t at = folder_length;
    start_temporary();
    if (!put_text(&at, name)) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (system_calls.CopyFileW(source, temporary, TRUE)) {
        temporary_attributes = INVALID_FILE_ATTRIBUTES;
        return 0;
    }
    const DWORD error = failure();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        remove_temporary();
    }
    return error;
}

DWORD side_flush_temporary()
{
    return flush_temporary();
}

DWORD side_put_in_place(bool replace)
{
    const DWORD how = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return system_calls.MoveFileExW(temporary, destination, how) ? 0 : failure();
}

DWORD side_remove_temporary()
{
    return remove_temporary();
}

// Where the system ignores MOVEFILE_WRITE_THROUGH (wine), flushing the folder
// is what puts the new name on stable storage. Windows' file systems may
// refuse it; the write-through has done it there, so a refusal is no failure.
DWORD side_flush_folder()
{
    const HANDLE handle =
        system_calls.CreateFileW(folder, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        system_calls.FlushFileBuffers(handle);
        system_calls.CloseHandle(handle);
    }
    return 0;
}
