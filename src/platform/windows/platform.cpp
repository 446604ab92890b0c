// The Windows side of the platform layer: the operations of our own. The
// Win32 names themselves are the system's.
//
// The copy goes through a temporary in the destination's folder: the system's
// CopyFileA writes it (so attributes and times come out as CopyFileA makes
// them), FlushFileBuffers puts it on stable storage, and one MoveFileExA puts
// it in the destination's place; the folder is flushed after. A run killed
// part way leaves at most a temporary, never a part of a file under the
// destination's name, and a later run removes that temporary.
#include "platform/platform.h"

#include <cstring>

namespace
{

// Longest destination the installer forms is 511 characters; a temporary's
// name adds at most 38 to its folder, a found entry's name at most MAX_PATH.
constexpr std::size_t path_room = 512 + MAX_PATH;

const char temporary_prefix[] = ".quarnel-";
const char temporary_suffix[] = ".partial";

char folder[path_room];    // the destination's folder, with its separator
char temporary[path_room]; // folder, then a temporary's or a found name
std::size_t folder_length;
unsigned temporary_count;
bool swept;

// Appends text at temporary[at]; false when it would not fit.
bool put_text(std::size_t* at, const char* text)
{
    const std::size_t length = std::strlen(text);
    if (*at + length >= sizeof temporary) {
        return false;
    }
    std::memcpy(temporary + *at, text, length + 1);
    *at += length;
    return true;
}

bool put_number(std::size_t* at, DWORD value)
{
    char digits[11];
    std::size_t first = sizeof digits - 1;
    digits[first] = '\0';
    do {
        digits[--first] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return put_text(at, digits + first);
}

// Keeps the destination's folder, up to and with its last separator; empty
// for a bare name, which the system takes as relative to the working folder.
bool take_folder(const char* destination)
{
    std::size_t length = 0;
    for (std::size_t i = 0; destination[i] != '\0'; ++i) {
        if (destination[i] == '\\' || destination[i] == '/' || destination[i] == ':') {
            length = i + 1;
        }
    }
    if (length >= sizeof folder) {
        return false;
    }
    std::memcpy(folder, destination, length);
    folder[length] = '\0';
    folder_length = length;
    return true;
}

// Reads a decimal number of at most ten digits that fits a DWORD; returns the
// character after it, or nullptr.
const char* read_number(const char* text, DWORD* value)
{
    unsigned long long number = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9' && digits < 11) {
        number = number * 10 + static_cast<unsigned>(*text - '0');
        ++text;
        ++digits;
    }
    if (digits == 0 || digits > 10 || number > 0xffffffffull) {
        return nullptr;
    }
    *value = static_cast<DWORD>(number);
    return text;
}

// True for exactly ".quarnel-<pid>-<n>.partial", the names of our temporaries.
bool is_temporary_name(const char* name, DWORD* pid)
{
    const std::size_t prefix_length = sizeof temporary_prefix - 1;
    if (std::strncmp(name, temporary_prefix, prefix_length) != 0) {
        return false;
    }
    DWORD count = 0;
    const char* rest = read_number(name + prefix_length, pid);
    if (rest == nullptr || *rest != '-') {
        return false;
    }
    rest = read_number(rest + 1, &count);
    return rest != nullptr && std::strcmp(rest, temporary_suffix) == 0;
}

// A process that no longer exists cannot be opened at all; one that exists
// but is closed to us (access denied) counts as running.
bool process_has_ended(DWORD pid)
{
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// A temporary carries the read-only attribute of its source, which would
// stop the delete.
void remove_temporary(const char* path)
{
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path);
}

// Removes the temporaries that ended processes left in the folder; those of
// running processes, and anything else, stay. It runs before this process
// makes a temporary, so one with our own number is an ended process's.
void sweep_temporaries()
{
    std::size_t at = folder_length;
    std::memcpy(temporary, folder, folder_length + 1);
    if (!put_text(&at, temporary_prefix) || !put_text(&at, "*") || !put_text(&at, temporary_suffix)) {
        return;
    }
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(temporary, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        DWORD pid = 0;
        // The pattern also meets generated short names: the long name decides.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !is_temporary_name(found.cFileName, &pid) ||
            (pid != GetCurrentProcessId() && !process_has_ended(pid))) {
            continue;
        }
        at = folder_length;
        temporary[at] = '\0';
        if (put_text(&at, found.cFileName)) {
            remove_temporary(temporary);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

// An existing destination that is the source itself (through a link, or a
// target folder leading back to the working folder) would be replaced by its
// copy and then deleted with the source. True also when it cannot be told.
bool may_be_same_file(LPCSTR source, LPCSTR destination)
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE from = CreateFileA(source, 0, share, nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE to = CreateFileA(destination, 0, share, nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    bool same = true;
    if (from != INVALID_HANDLE_VALUE && to != INVALID_HANDLE_VALUE && GetFileInformationByHandle(from, &a) &&
        GetFileInformationByHandle(to, &b)) {
        same = a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
               a.nFileIndexLow == b.nFileIndexLow;
    }
    if (from != INVALID_HANDLE_VALUE) {
        CloseHandle(from);
    }
    if (to != INVALID_HANDLE_VALUE) {
        CloseHandle(to);
    }
    return same;
}

// CopyFileA into a fresh temporary of ours; false, with no temporary left,
// when the copy failed.
bool copy_to_temporary(LPCSTR source)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::size_t at = folder_length;
        std::memcpy(temporary, folder, folder_length + 1);
        if (!put_text(&at, temporary_prefix) || !put_number(&at, GetCurrentProcessId()) || !put_text(&at, "-") ||
            !put_number(&at, temporary_count++) || !put_text(&at, temporary_suffix)) {
            return false;
        }
        // Failing if it exists: the name may be left over from an ended
        // process that had our number.
        if (CopyFileA(source, temporary, TRUE)) {
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            // A copy that broke off (a full disk) leaves a part behind.
            remove_temporary(temporary);
            return false;
        }
    }
    return false;
}

// Puts the temporary's contents on stable storage, checking that they are as
// long as the source was: a read that failed must not pass for the end of
// the file. The read-only attribute is lifted for the flush, which needs
// write access, and put back.
bool flush_temporary(const WIN32_FILE_ATTRIBUTE_DATA& source)
{
    const DWORD attributes = GetFileAttributesA(temporary);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (read_only && !SetFileAttributesA(temporary, writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) {
        return false;
    }
    const HANDLE file =
        CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE;
    if (ok) {
        LARGE_INTEGER size;
        ok = GetFileSizeEx(file, &size) && static_cast<DWORD>(size.QuadPart & 0xffffffff) == source.nFileSizeLow &&
             static_cast<DWORD>(size.QuadPart >> 32) == source.nFileSizeHigh && FlushFileBuffers(file);
        ok = CloseHandle(file) && ok;
    }
    if (read_only) {
        ok = SetFileAttributesA(temporary, attributes) && ok;
    }
    return ok;
}

// Where the system ignores MOVEFILE_WRITE_THROUGH (wine), flushing the folder
// is what puts the new name on stable storage. Windows' file systems may
// refuse it; the write-through has done it there.
void flush_folder()
{
    const char* path = folder_length != 0 ? folder : ".";
    const HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(handle);
        CloseHandle(handle);
    }
}

} // namespace

BOOL copy_file_durably(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    if (!take_folder(lpNewFileName)) {
        return FALSE;
    }
    if (!swept) {
        swept = true;
        sweep_temporaries();
    }

    WIN32_FILE_ATTRIBUTE_DATA source;
    if (!GetFileAttributesExA(lpExistingFileName, GetFileExInfoStandard, &source) ||
        (source.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FALSE;
    }
    // Windows refuses to replace a read-only file; wine running as root would
    // replace it.
    const DWORD existing = GetFileAttributesA(lpNewFileName);
    if (existing != INVALID_FILE_ATTRIBUTES &&
        (bFailIfExists || (existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
         may_be_same_file(lpExistingFileName, lpNewFileName))) {
        return FALSE;
    }
    if (!copy_to_temporary(lpExistingFileName)) {
        return FALSE;
    }

    const DWORD how = MOVEFILE_WRITE_THROUGH | (bFailIfExists ? 0 : MOVEFILE_REPLACE_EXISTING);
    if (!flush_temporary(source) || !MoveFileExA(temporary, lpNewFileName, how)) {
        remove_temporary(temporary);
        return FALSE;
    }
    flush_folder();
    return TRUE;
}
