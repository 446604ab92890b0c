// The Windows side of the platform layer: the operations of our own. The
// Win32 names themselves are the system's.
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
#include "system_calls.h"

#include <cstring>
#include <cwchar>

namespace
{

// The longest path the system takes in wide form, "\\?\" included.
constexpr DWORD long_path_room = 32768;

const char temporary_prefix[] = ".quarnel-";
const char temporary_suffix[] = ".partial";

wchar_t converted[long_path_room]; // an ANSI path turned into UTF-16 as it stands
wchar_t source[long_path_room];
wchar_t destination[long_path_room];
wchar_t folder[long_path_room]; // the destination's folder, with its separator
// The folder, then a temporary's or a found entry's name.
wchar_t temporary[long_path_room + MAX_PATH];
std::size_t folder_length;
unsigned temporary_count;
bool swept;

// Turns path, as an ANSI call would read it, into its full form behind
// "\\?\" ("\\?\UNC\" for a share) in full; false when it does not fit.
bool to_long_path(LPCSTR path, wchar_t* full)
{
    // The ANSI calls read a path in the ANSI code page, or in the OEM one
    // when the process has asked for it.
    const UINT code_page = system_calls.AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    if (system_calls.MultiByteToWideChar(code_page, 0, path, -1, converted, static_cast<int>(long_path_room)) == 0) {
        return false;
    }
    // The full path is written 6 characters in, to leave room for the prefix
    // in front of it.
    constexpr std::size_t at = 6;
    wchar_t* const written = full + at;
    const DWORD length = system_calls.GetFullPathNameW(converted, long_path_room - at, written, nullptr);
    if (length == 0 || length >= long_path_room - at) {
        return false;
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
    return true;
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
bool is_temporary_name(const wchar_t* wide_name, DWORD* pid)
{
    // Our names are ASCII; anything else is not one of them.
    char name[MAX_PATH];
    std::size_t i = 0;
    for (; wide_name[i] != L'\0'; ++i) {
        if (wide_name[i] >= 0x80 || i + 1 >= sizeof name) {
            return false;
        }
        name[i] = static_cast<char>(wide_name[i]);
    }
    name[i] = '\0';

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
    const HANDLE process = system_calls.OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return system_calls.GetLastError() == ERROR_INVALID_PARAMETER;
    }
    const bool ended = system_calls.WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    system_calls.CloseHandle(process);
    return ended;
}

// A temporary carries the read-only attribute of its source, which would
// stop the delete.
void remove_temporary()
{
    system_calls.SetFileAttributesW(temporary, FILE_ATTRIBUTE_NORMAL);
    system_calls.DeleteFileW(temporary);
}

// Removes the temporaries that ended processes left in the folder; those of
// running processes, and anything else, stay. It runs before this process
// makes a temporary, so one with our own number is an ended process's.
void sweep_temporaries()
{
    std::size_t at = folder_length;
    start_temporary();
    if (!put_text(&at, temporary_prefix) || !put_text(&at, "*") || !put_text(&at, temporary_suffix)) {
        return;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = system_calls.FindFirstFileW(temporary, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        DWORD pid = 0;
        // The pattern also meets generated short names: the long name decides.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !is_temporary_name(found.cFileName, &pid) ||
            (pid != system_calls.GetCurrentProcessId() && !process_has_ended(pid))) {
            continue;
        }
        // The found name is ASCII and shorter than MAX_PATH, and temporary
        // has room for MAX_PATH characters after the folder.
        start_temporary();
        std::wcscpy(temporary + folder_length, found.cFileName);
        remove_temporary();
    } while (system_calls.FindNextFileW(search, &found));
    system_calls.FindClose(search);
}

// An existing destination that is the source itself (through a link, or a
// target folder leading back to the working folder) would be replaced by its
// copy and then deleted with the source. True also when it cannot be told.
bool may_be_same_file()
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE from = system_calls.CreateFileW(source, 0, share, nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE to = system_calls.CreateFileW(destination, 0, share, nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    bool same = true;
    if (from != INVALID_HANDLE_VALUE && to != INVALID_HANDLE_VALUE &&
        system_calls.GetFileInformationByHandle(from, &a) && system_calls.GetFileInformationByHandle(to, &b)) {
        same = a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
               a.nFileIndexLow == b.nFileIndexLow;
    }
    if (from != INVALID_HANDLE_VALUE) {
        system_calls.CloseHandle(from);
    }
    if (to != INVALID_HANDLE_VALUE) {
        system_calls.CloseHandle(to);
    }
    return same;
}

// CopyFileW into a fresh temporary of ours; false, with no temporary left,
// when the copy failed.
bool copy_to_temporary()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::size_t at = folder_length;
        start_temporary();
        if (!put_text(&at, temporary_prefix) || !put_number(&at, system_calls.GetCurrentProcessId()) ||
            !put_text(&at, "-") || !put_number(&at, temporary_count++) || !put_text(&at, temporary_suffix)) {
            return false;
        }
        // Failing if it exists: the name may be left over from an ended
        // process that had our number.
        if (system_calls.CopyFileW(source, temporary, TRUE)) {
            return true;
        }
        const DWORD reason = system_calls.GetLastError();
        if (reason != ERROR_FILE_EXISTS && reason != ERROR_ALREADY_EXISTS) {
            // A copy that broke off (a full disk) leaves a part behind.
            remove_temporary();
            return false;
        }
    }
    return false;
}

// Puts the temporary's contents on stable storage, checking that they are as
// long as the source was: a read that failed must not pass for the end of
// the file. The read-only attribute is lifted for the flush, which needs
// write access, and put back.
bool flush_temporary(const WIN32_FILE_ATTRIBUTE_DATA& source_data)
{
    const DWORD attributes = system_calls.GetFileAttributesW(temporary);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (read_only && !system_calls.SetFileAttributesW(temporary, writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) {
        return false;
    }
    const HANDLE file =
        system_calls.CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE;
    if (ok) {
        LARGE_INTEGER size;
        ok = system_calls.GetFileSizeEx(file, &size) &&
             static_cast<DWORD>(size.QuadPart & 0xffffffff) == source_data.nFileSizeLow &&
             static_cast<DWORD>(size.QuadPart >> 32) == source_data.nFileSizeHigh &&
             system_calls.FlushFileBuffers(file);
        ok = system_calls.CloseHandle(file) && ok;
    }
    if (read_only) {
        ok = system_calls.SetFileAttributesW(temporary, attributes) && ok;
    }
    return ok;
}

// Where the system ignores MOVEFILE_WRITE_THROUGH (wine), flushing the folder
// is what puts the new name on stable storage. Windows' file systems may
// refuse it; the write-through has done it there.
void flush_folder()
{
    const HANDLE handle =
        system_calls.CreateFileW(folder, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        system_calls.FlushFileBuffers(handle);
        system_calls.CloseHandle(handle);
    }
}

} // namespace

void start_copy_run()
{
    swept = false;
}

BOOL copy_file_durably(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    if (!to_long_path(lpNewFileName, destination) || !to_long_path(lpExistingFileName, source)) {
        return FALSE;
    }
    take_folder();
    if (!swept) {
        swept = true;
        sweep_temporaries();
    }

    WIN32_FILE_ATTRIBUTE_DATA source_data;
    if (!system_calls.GetFileAttributesExW(source, GetFileExInfoStandard, &source_data) ||
        (source_data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FALSE;
    }
    // Windows refuses to replace a read-only file; wine running as root would
    // replace it. A destination whose attributes cannot be read, for another
    // reason than its absence, may be read-only or the source itself: it is
    // not copied over.
    const DWORD existing = system_calls.GetFileAttributesW(destination);
    if (existing == INVALID_FILE_ATTRIBUTES) {
        const DWORD reason = system_calls.GetLastError();
        if (reason != ERROR_FILE_NOT_FOUND && reason != ERROR_PATH_NOT_FOUND) {
            return FALSE;
        }
    } else if (bFailIfExists || (existing & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
               may_be_same_file()) {
        return FALSE;
    }
    if (!copy_to_temporary()) {
        return FALSE;
    }

    const DWORD how = MOVEFILE_WRITE_THROUGH | (bFailIfExists ? 0 : MOVEFILE_REPLACE_EXISTING);
    if (!flush_temporary(source_data) || !system_calls.MoveFileExW(temporary, destination, how)) {
        remove_temporary();
        return FALSE;
    }
    flush_folder();
    return TRUE;
}
