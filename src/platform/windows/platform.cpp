// The Windows side of the platform layer: the steps of the durable copy and
// of the sweep, and the wait, with the system's calls; what to do with them is
// decided in durable_copy.cpp, for both sides. The Win32 names themselves are
// the system's.
//
// The copy goes through a temporary in the destination's folder, made by the
// copy itself: CreateFileW with CREATE_NEW and FILE_FLAG_OPEN_REPARSE_POINT,
// so that anything already under its name, a link or a junction too, makes
// the creation fail instead of being written through. The source, opened as
// it is (a unit that is a link gives its target's bytes), is read into it
// through that handle; the last-write time and, of the source's attributes,
// archive, hidden, system and not-content-indexed (never read-only) are set
// on it through the same handle (SetFileInformationByHandle with
// FileBasicInfo), FlushFileBuffers puts it on stable storage, and a rename
// through the handle (FileRenameInfo) puts it in the destination's place;
// the folder is flushed after. The handle is held, with no sharing but
// reading, from the creation to the rename, so no other process can rename,
// replace or remove the temporary meanwhile. A run killed part way leaves at
// most a temporary, never a part of a file under the destination's name, and
// a later run removes that temporary.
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
#include "ansi_text.h"
#include "platform/durable_copy_side.h"
#include "system_calls.h"

#include <cstddef>
#include <cstring>
#include <cwchar>

namespace
{

// The longest path the system takes in wide form, "\\?\" included.
constexpr DWORD long_path_room = 32768;
// A name as NtQueryObject tells it: such a path behind its volume's name.
constexpr DWORD object_name_room = long_path_room + 256;

// What the sweep asks the system for: every name that may be a temporary.
const char temporary_pattern[] = ".quarnel-*.partial";

wchar_t converted[long_path_room]; // an ANSI path turned into UTF-16 as it stands
wchar_t source[long_path_room];
wchar_t destination[long_path_room];
wchar_t folder[long_path_room]; // the destination's folder, with its separator
// The folder, then a temporary's or a found entry's name.
wchar_t temporary[long_path_room + MAX_PATH];
std::size_t folder_length;

// The folder opened for a pass (side_open_folder): flushed after each
// rename into it where it could be opened for writing; its name, as the
// system names the open folder, which the sweep compares found files with.
HANDLE open_folder = INVALID_HANDLE_VALUE;
bool open_folder_writable;
wchar_t open_folder_object[object_name_room];
// The source's folder as last opened (by the sweep of it, or by the check
// before a source goes): its path with its separator, and its name as the
// system names the open folder.
wchar_t source_folder[long_path_room];
bool source_folder_known;
wchar_t source_folder_object[object_name_room];
// The name of a file found in a folder, as the system names the open file.
wchar_t found_object[object_name_room];

// A handle's name as NtQueryObject tells it, with room for the longest.
union {
    OBJECT_NAME_INFORMATION info;
    unsigned char bytes[sizeof(OBJECT_NAME_INFORMATION) + object_name_room * sizeof(wchar_t)];
} object_record;

// The copy: the temporary's handle from its creation to its rename, the
// source's size as read from its handle, and a buffer for the bytes.
HANDLE temporary_file = INVALID_HANDLE_VALUE;
ULONGLONG source_size;
char copy_buffer[1 << 16];

// FileRenameInfo's record: the fixed part, then the new name.
union {
    FILE_RENAME_INFO info;
    unsigned char bytes[sizeof(FILE_RENAME_INFO) + long_path_room * sizeof(wchar_t)];
} rename_record;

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
    const std::size_t length = folder_part(destination);
    std::wmemcpy(folder, destination, length);
    folder[length] = L'\0';
    folder_length = length;
}

// Starts temporary with the folder.
void start_temporary()
{
    std::wmemcpy(temporary, folder, folder_length + 1);
}

bool close_handle(HANDLE* handle)
{
    if (*handle == INVALID_HANDLE_VALUE) {
        return true;
    }
    const bool closed = system_calls.CloseHandle(*handle) != FALSE;
    *handle = INVALID_HANDLE_VALUE;
    return closed;
}

// The identity of the file open as file: its number on its volume
// (FileInternalInformation), without the volume's serial, which under wine
// costs a call to its mount manager (about 0.2 ms) each time it is asked
// for, three times a unit. The files compared are all reached through LIB's
// path or are the copy made there, so they share a volume unless LIB is
// swapped for a link to another volume at that moment; a file there with the
// copy's very number could then pass for the copy, and the copy would still
// be whole in the folder that was LIB.
DWORD identity_of(HANDLE file, file_identity* id)
{
    struct {
        LARGE_INTEGER IndexNumber;
    } internal;
    IO_STATUS_BLOCK status_block;
    if (system_calls.NtQueryInformationFile(file, &status_block, &internal, sizeof internal, FileInternalInformation) <
        0) {
        return failure();
    }
    id->volume = 0;
    id->file = static_cast<unsigned long long>(internal.IndexNumber.QuadPart);
    return 0;
}

// Opens a path to look at it, sharing everything, never asking to read or
// write. With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself (what a
// removal by its name removes; not under wine), else what it leads to.
HANDLE open_to_look(const wchar_t* path, DWORD flags)
{
    return system_calls.CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, flags, nullptr);
}

// The identity of what a path leads to, opened as open_to_look opens it.
DWORD identify(const wchar_t* path, DWORD flags, file_identity* id)
{
    const HANDLE file = open_to_look(path, flags);
    if (file == INVALID_HANDLE_VALUE) {
        return failure();
    }
    const DWORD error = identity_of(file, id);
    // Only looked at: a handle that fails to close changes nothing.
    system_calls.CloseHandle(file);
    return error;
}

// Marks the file of an open handle for removal, then lets go of the handle,
// which removes it. The handle is let go of either way.
DWORD remove_by_handle(HANDLE* file)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    DWORD error = system_calls.SetFileInformationByHandle(*file, FileDispositionInfo, &disposition, sizeof disposition)
                      ? 0
                      : failure();
    if (!close_handle(file) && error == 0) {
        error = failure();
    }
    return error;
}

// The attributes the copy keeps of its source's: never read-only (a copy
// nobody may write would stop the next version of the unit), and taken from
// the source alone, never read back from the temporary, whose name starting
// with a dot makes wine report it hidden.
DWORD copy_attributes(DWORD source_attributes)
{
    const DWORD kept = source_attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    return kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
}

// Reads the whole source from its handle into the temporary's; the count
// read must be the size the source had when opened, so that a read that
// failed, or a source that changed meanwhile, cannot pass for the whole file.
DWORD copy_bytes(HANDLE from)
{
    ULONGLONG copied = 0;
    for (;;) {
        DWORD got = 0;
        if (!system_calls.ReadFile(from, copy_buffer, sizeof copy_buffer, &got, nullptr)) {
            return failure();
        }
        if (got == 0) {
            return copied == source_size ? 0 : static_cast<DWORD>(ERROR_READ_FAULT);
        }
        DWORD written = 0;
        if (!system_calls.WriteFile(temporary_file, copy_buffer, got, &written, nullptr)) {
            return failure();
        }
        if (written != got) {
            return ERROR_WRITE_FAULT;
        }
        copied += got;
    }
}

// Whether a failure to set a file's time and attributes says that its volume
// keeps none: the bytes are what is installed, so such a volume does not stop
// the copy. Wine on fusefat, whose fchmod fails with ENOSYS, answers with a
// general failure.
bool keeps_no_attributes(DWORD error)
{
    return error == ERROR_GEN_FAILURE || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// Makes the temporary and writes the source into it: its bytes, then its
// last-write time and attributes (where the volume keeps them). Nothing is
// made when the name is taken.
DWORD make_temporary(HANDLE from)
{
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!system_calls.GetFileInformationByHandleEx(from, FileBasicInfo, &basic, sizeof basic) ||
        !system_calls.GetFileInformationByHandleEx(from, FileStandardInfo, &standard, sizeof standard)) {
        return failure();
    }
    source_size = static_cast<ULONGLONG>(standard.EndOfFile.QuadPart);
    const DWORD attributes = copy_attributes(basic.FileAttributes);
    temporary_file = system_calls.CreateFileW(temporary, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                              nullptr, CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (temporary_file == INVALID_HANDLE_VALUE) {
        return failure();
    }
    DWORD error = copy_bytes(from);
    if (error == 0) {
        // The source's last-write time; the other times (0) stay the new
        // file's own.
        basic.CreationTime.QuadPart = 0;
        basic.LastAccessTime.QuadPart = 0;
        basic.ChangeTime.QuadPart = 0;
        basic.FileAttributes = attributes;
        if (!system_calls.SetFileInformationByHandle(temporary_file, FileBasicInfo, &basic, sizeof basic)) {
            error = failure();
            if (keeps_no_attributes(error)) {
                error = 0;
            }
        }
    }
    if (error != 0) {
        // A copy that broke off (a full disk) leaves a part behind, which
        // goes; one whose removal fails goes with a later sweep.
        remove_by_handle(&temporary_file);
    }
    return error;
}

// Copies the name of what handle has open, as NtQueryObject tells it, into
// name (of object_name_room characters): the path on its volume behind the
// volume's own name (a device's, \Device\HarddiskVolume3\..., on Windows;
// the drive's, \??\C:\..., under wine, the path the host resolved, links
// and all). 0, or the error that kept it from telling.
DWORD object_name(HANDLE handle, wchar_t* name)
{
    ULONG returned = 0;
    if (system_calls.NtQueryObject(handle, ObjectNameInformation, &object_record.info,
                                   sizeof object_record - sizeof(wchar_t), &returned) < 0) {
        return failure();
    }
    const std::size_t length = object_record.info.Name.Length / sizeof(wchar_t);
    if (object_record.info.Name.Buffer == nullptr || length >= object_name_room) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    std::wmemcpy(name, object_record.info.Name.Buffer, length);
    name[length] = L'\0';
    return 0;
}

// Tells into *entry whether the file open as file is the entry named leaf of
// the folder named folder_object (as object_name names them): its volume and
// its path on it; 0, or the error that kept it from telling. Under wine a
// file link opens as its target even with FILE_FLAG_OPEN_REPARSE_POINT, and
// wine's removal of it removes the target: the name is then the target's.
// Windows opens the link itself. (GetFinalPathNameByHandleW would tell the
// same, but wine's fails past MAX_PATH; the volume's serial that
// GetFileInformationByHandle tells, wine asks its mount manager for each
// time.)
DWORD tell_entry(HANDLE file, const wchar_t* folder_object, const wchar_t* leaf, bool* entry)
{
    *entry = false;
    const DWORD error = object_name(file, found_object);
    if (error != 0) {
        return error;
    }
    const std::size_t length = std::wcslen(folder_object);
    const wchar_t* found = found_object;
    if (std::wcsncmp(found, folder_object, length) != 0) {
        return 0;
    }
    found += length;
    // A volume's root folder ends in its separator already.
    if (length == 0 || folder_object[length - 1] != L'\\') {
        if (*found != L'\\') {
            return 0;
        }
        ++found;
    }
    *entry = std::wcscmp(found, leaf) == 0;
    return 0;
}

// Opens a folder, sharing everything, with access, and tells its name (into
// name, of object_name_room characters).
DWORD open_folder_as(const wchar_t* path, DWORD access, HANDLE* handle, wchar_t* name)
{
    *handle = system_calls.CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (*handle == INVALID_HANDLE_VALUE) {
        return failure();
    }
    const DWORD error = object_name(*handle, name);
    if (error != 0) {
        close_handle(handle);
    }
    return error;
}

// Opens the source's folder to tell its name, unless again is false and it
// is the folder told last.
DWORD know_source_folder(bool again)
{
    const std::size_t length = folder_part(source);
    if (!again && source_folder_known && std::wcsncmp(source_folder, source, length) == 0 &&
        source_folder[length] == L'\0') {
        return 0;
    }
    source_folder_known = false;
    std::wmemcpy(source_folder, source, length);
    source_folder[length] = L'\0';
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD error = open_folder_as(source_folder, FILE_READ_ATTRIBUTES, &handle, source_folder_object);
    // Only looked at: a handle that fails to close changes nothing.
    close_handle(&handle);
    source_folder_known = error == 0;
    return error;
}

// Whether the sweep may remove the found entry at temporary, whose name
// starts at temporary[name_at]: a regular file with no other name, no reparse
// point, that is the entry of that name of the swept folder (named
// folder_object; see tell_entry). The file is opened without following a
// link and acted on only through this handle.
void remove_if_ours(const wchar_t* folder_object, std::size_t name_at)
{
    HANDLE file = system_calls.CreateFileW(temporary, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    bool entry = false;
    bool ours = system_calls.GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & not_plain) == 0 &&
                info.nNumberOfLinks == 1 && tell_entry(file, folder_object, temporary + name_at, &entry) == 0 && entry;
    // A temporary of an older build may carry its source's read-only
    // attribute, which would stop the removal.
    if (ours && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FILE_BASIC_INFO basic = {};
        const DWORD writable = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        basic.FileAttributes = writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL;
        ours = system_calls.SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != FALSE;
    }
    if (ours) {
        remove_by_handle(&file);
    } else {
        close_handle(&file);
    }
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

DWORD side_random(void* buffer, std::size_t size)
{
    return system_calls.ProcessPrng(static_cast<PBYTE>(buffer), size) ? 0 : failure();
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

// A temporary still held here failed on the way and was not removed.
void side_end_copy()
{
    close_handle(&temporary_file);
}

// Opened to be flushed after each rename (GENERIC_WRITE, which the flush
// needs), sharing everything so that nobody is kept from the folder, and to
// tell the sweep the folder's name. A folder that may be written into but
// not opened for writing is opened to be looked at only, and not flushed: a
// copy into it does not need that.
DWORD side_open_folder()
{
    close_handle(&open_folder);
    open_folder_object[0] = L'\0';
    DWORD error = open_folder_as(folder, GENERIC_WRITE, &open_folder, open_folder_object);
    open_folder_writable = error == 0;
    if (error == ERROR_ACCESS_DENIED) {
        error = open_folder_as(folder, FILE_READ_ATTRIBUTES, &open_folder, open_folder_object);
    }
    return error;
}

namespace
{

// Sweeps the folder whose path (with its separator) temporary holds up to
// length, named folder_object. The pattern also meets generated short
// names, and names that are not ASCII: the long name decides, and ours are
// ASCII.
void sweep(std::size_t length, const wchar_t* folder_object, bool (*is_stale)(const char* name))
{
    std::size_t at = length;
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
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            found.cFileName[i] != L'\0' || !is_stale(name)) {
            continue;
        }
        // The name is ASCII and shorter than MAX_PATH, and temporary has
        // room for MAX_PATH characters after the folder.
        std::wcscpy(temporary + length, found.cFileName);
        remove_if_ours(folder_object, length);
    } while (system_calls.FindNextFileW(search, &found));
    system_calls.FindClose(search);
}

} // namespace

void side_sweep(bool (*is_stale)(const char* name))
{
    start_temporary();
    sweep(folder_length, open_folder_object, is_stale);
}

// The source's folder is opened only to tell its name, afresh in every pass;
// the check before a source goes uses it too.
void side_sweep_source_folder(bool (*is_stale)(const char* name))
{
    if (know_source_folder(true) == 0) {
        const std::size_t length = folder_part(source_folder);
        std::wmemcpy(temporary, source_folder, length + 1);
        sweep(length, source_folder_object, is_stale);
    }
}

DWORD side_look_at_source(bool* is_file)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!system_calls.GetFileAttributesExW(source, GetFileExInfoStandard, &data)) {
        return failure();
    }
    *is_file = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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

// The files' identities (their numbers, see identity_of), both as their
// paths lead.
DWORD side_identify_destination(file_identity* identity, bool* same_as_source)
{
    file_identity from;
    DWORD error = identify(source, 0, &from);
    if (error == 0) {
        error = identify(destination, 0, identity);
    }
    if (error == 0) {
        *same_as_source = from == *identity;
    }
    return error;
}

// The search for the destination's own path finds the entry under the name
// the folder holds it by.
DWORD side_destination_name(char* name, std::size_t room, bool* differs)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = system_calls.FindFirstFileW(destination, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return failure();
    }
    system_calls.FindClose(search);
    *differs = std::wcscmp(found.cFileName, destination + folder_length) != 0;
    to_ansi_text(found.cFileName, name, room);
    return 0;
}

// The source is opened as it is, a link followed, sharing reading and
// writing as CopyFileW does; its size is the one the copy must reach.
DWORD side_write_temporary(const char* name)
{
    std::size_t at = folder_length;
    start_temporary();
    if (!put_text(&at, name)) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    HANDLE from = system_calls.CreateFileW(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (from == INVALID_HANDLE_VALUE) {
        return failure();
    }
    DWORD error = make_temporary(from);
    if (!close_handle(&from) && error == 0) {
        error = failure();
        remove_by_handle(&temporary_file);
    }
    return error;
}

// Through the handle that wrote it: no read-only attribute is ever set on
// the temporary, so the flush needs none lifted. The flushed file must be as
// long as the source.
DWORD side_flush_temporary()
{
    if (!system_calls.FlushFileBuffers(temporary_file)) {
        return failure();
    }
    FILE_STANDARD_INFO standard;
    if (!system_calls.GetFileInformationByHandleEx(temporary_file, FileStandardInfo, &standard, sizeof standard)) {
        return failure();
    }
    return static_cast<ULONGLONG>(standard.EndOfFile.QuadPart) != source_size ? static_cast<DWORD>(ERROR_READ_FAULT)
                                                                              : 0;
}

// Renamed through its handle, by the destination's full path: no other
// process could have renamed or replaced the temporary since it was made.
// Replacing where asked; otherwise failing when the destination exists.
DWORD side_put_in_place(bool replace)
{
    const std::size_t length = std::wcslen(destination);
    FILE_RENAME_INFO& info = rename_record.info;
    std::memset(&info, 0, sizeof info);
    info.ReplaceIfExists = replace ? TRUE : FALSE;
    info.RootDirectory = nullptr;
    info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
    std::wmemcpy(info.FileName, destination, length + 1);
    const DWORD size = static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) + (length + 1) * sizeof(wchar_t));
    return system_calls.SetFileInformationByHandle(temporary_file, FileRenameInfo, &info, size) ? 0 : failure();
}

// Through the handle that wrote it and renamed it, still open.
DWORD side_identify_copy(file_identity* copy)
{
    return identity_of(temporary_file, copy);
}

DWORD side_remove_temporary()
{
    if (temporary_file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    return remove_by_handle(&temporary_file);
}

DWORD side_close_copy()
{
    return close_handle(&temporary_file) ? 0 : failure();
}

// Under wine, whose rename is the host's, flushing the folder is what puts
// the new name on stable storage. Windows' file systems may refuse it (or
// the folder could be opened to be looked at only); their journal has the
// rename, so a refusal is no failure.
DWORD side_flush_folder()
{
    if (open_folder != INVALID_HANDLE_VALUE && open_folder_writable) {
        system_calls.FlushFileBuffers(open_folder);
    }
    return 0;
}

// The destination as a link there is itself; the source as a removal of it
// by name removes it: the link itself on Windows (OPEN_REPARSE_POINT opens
// the link, whose name is the folder's entry), what it leads to under wine
// (which opens that either way, and whose removal of a file link removes its
// target): then its name is not the folder's entry of the source's name (see
// tell_entry), and it is elsewhere.
DWORD side_identify_names(file_identity* in_place, file_identity* source_now, bool* source_there,
                          bool* source_elsewhere)
{
    *source_there = false;
    *source_elsewhere = false;
    DWORD error = identify(destination, FILE_FLAG_OPEN_REPARSE_POINT, in_place);
    if (error != 0) {
        return error;
    }
    const HANDLE file = open_to_look(source, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        error = failure();
        return side_error_kind(error) == error_kind::not_found ? 0 : error;
    }
    *source_there = true;
    error = identity_of(file, source_now);
    if (error == 0) {
        error = know_source_folder(false);
    }
    bool entry = false;
    if (error == 0) {
        error = tell_entry(file, source_folder_object, source + folder_part(source), &entry);
    }
    *source_elsewhere = error == 0 && !entry;
    // Only looked at: a handle that fails to close changes nothing.
    system_calls.CloseHandle(file);
    return error;
}
