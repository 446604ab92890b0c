// The Win32 subset the installer uses, declared for the host, where the host
// layer (platform.cpp beside this file) or a test's fake implements it.
#pragma once

#include <cstdint>

#define WINAPI
#define CALLBACK

typedef int BOOL;
// Exactly 32 bits on every host, as on Windows, so that bit 29 of the layer's own error codes is
// kept.
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* HANDLE;
typedef void* HWND;
typedef void* HINSTANCE;
typedef void* LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
// All bits set at pointer width, the value Win32 gives for a failed search; it differs from
// nullptr, so callers compare against this and not null.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0)))

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INVALID_NAME 123u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u

#define MB_OK 0x00000000u
#define MB_RETRYCANCEL 0x00000005u
// Keeps the low four bits, the button set: MB_RETRYCANCEL | MB_ICONWARNING is 0x35, and 0x35 &
// MB_TYPEMASK gives 5, MB_RETRYCANCEL.
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONWARNING 0x00000030u
// MessageBoxA's results, telling which button closed the box.
#define IDOK 1
#define IDCANCEL 2
#define IDRETRY 4
#define SW_SHOWDEFAULT 10

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The size is split into two halves: a file of 5 GiB has nFileSizeHigh 1 and nFileSizeLow
    // 0x40000000.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    // Holds at most MAX_PATH - 1 characters and the terminating zero.
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA;

// KERNEL32
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
BOOL SetCurrentDirectoryA(LPCSTR lpPathName);
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
HANDLE FindFirstFileA(LPCSTR lpFileName, WIN32_FIND_DATAA* lpFindFileData);
// As in Win32, FALSE with ERROR_NO_MORE_FILES once the search has no more names; FindClose still
// ends the search.
BOOL FindNextFileA(HANDLE hFindFile, WIN32_FIND_DATAA* lpFindFileData);
BOOL FindClose(HANDLE hFindFile);
BOOL DeleteFileA(LPCSTR lpFileName);
LPSTR GetCommandLineA();
DWORD GetLastError();

// USER32
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

// The program's entry point, called by the start-up.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd);
