// The table of the Windows side's system calls as the program ships it: each
// entry is the system's function. Filled when the program is loaded, before
// any code of ours runs.
#include "system_calls.h"

system_call_table system_calls = {
    ::AreFileApisANSI,
    ::CloseHandle,
    ::CopyFileW,
    ::CreateFileW,
    ::DeleteFileW,
    ::FindClose,
    ::FindFirstFileW,
    ::FindNextFileW,
    ::FlushFileBuffers,
    ::GetCurrentProcessId,
    ::GetFileAttributesExW,
    ::GetFileAttributesW,
    ::GetFileInformationByHandle,
    ::GetFileSizeEx,
    ::GetFullPathNameW,
    ::GetLastError,
    ::GetTickCount64,
    ::MoveFileExW,
    ::MultiByteToWideChar,
    ::OpenProcess,
    ::SetFileAttributesW,
    ::SetLastError,
    ::Sleep,
    ::WaitForSingleObject,
};
