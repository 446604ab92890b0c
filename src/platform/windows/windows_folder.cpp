// The Windows folder, where the installer never works. A launcher that gives
// no working folder may start it in C:\Windows or C:\Windows\System32 (wine
// does so for a folder longer than it can enter); a run there would make LIB
// among the system's files and, elevated, move any *.dcu of the system's.
#include "platform/platform.h"

namespace
{

// Room for a full path: the working folder the flow takes (up to 498
// characters) and the Windows folder, both well within it.
constexpr DWORD path_room = 1024;

wchar_t given[path_room];
wchar_t working[path_room];
wchar_t windows[path_room];

// The full path of text, written into full without a separator at its end
// ("C:\" becomes "C:"); its length, or 0 when it cannot be made.
DWORD full_path(const wchar_t* text, wchar_t* full)
{
    DWORD length = GetFullPathNameW(text, path_room, full, nullptr);
    if (length == 0 || length >= path_room) {
        return 0;
    }
    while (length > 0 && full[length - 1] == L'\\') {
        full[--length] = L'\0';
    }
    return length;
}

// Whether path is folder or lies inside it: folder's characters, without
// regard to case as the file system compares names, then the end or a
// separator, so that C:\WindowsOld is not inside C:\Windows.
bool lies_within(const wchar_t* path, DWORD path_length, const wchar_t* folder, DWORD folder_length)
{
    return folder_length > 0 && path_length >= folder_length &&
           CompareStringOrdinal(path, static_cast<int>(folder_length), folder, static_cast<int>(folder_length), TRUE) ==
               CSTR_EQUAL &&
           (path_length == folder_length || path[folder_length] == L'\\');
}

} // namespace

bool in_windows_folder(LPCSTR folder)
{
    // Read as the flow's ANSI calls read it.
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    if (MultiByteToWideChar(code_page, 0, folder, -1, given, static_cast<int>(path_room)) == 0) {
        return false;
    }
    const DWORD working_length = full_path(given, working);
    if (working_length == 0) {
        return false;
    }
    // The system's Windows folder, and the one the process is given: a
    // private one of the user's where Terminal Services runs a program as
    // unaware of it.
    UINT(WINAPI* const queries[])(LPWSTR, UINT) = {GetSystemWindowsDirectoryW, GetWindowsDirectoryW};
    for (const auto query : queries) {
        const UINT length = query(given, path_room);
        if (length == 0 || length >= path_room) {
            continue;
        }
        const DWORD windows_length = full_path(given, windows);
        if (lies_within(working, working_length, windows, windows_length)) {
            return true;
        }
    }
    return false;
}
