/* The DLL that the planting leg (test_dll_planting.py) plants beside the program
 * under the names of system DLLs. Whenever a process loads it, its DllMain
 * leaves a marker beside it: the file "NAME.dll.loaded", which holds the
 * path it was loaded from and the process's command line. It imports only
 * KERNEL32 and exports nothing. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static void append(char *buffer, DWORD size, DWORD *length, const char *text)
{
    while (*text != '\0' && *length + 1 < size) {
        buffer[(*length)++] = *text++;
    }
    buffer[*length] = '\0';
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    char path[MAX_PATH + 16];
    char note[2 * MAX_PATH + 1024];
    DWORD length, note_length = 0, written;
    HANDLE file;

    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    length = GetModuleFileNameA(instance, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return TRUE;
    }
    append(note, sizeof note, &note_length, path);
    append(note, sizeof note, &note_length, "\r\n");
    append(note, sizeof note, &note_length, GetCommandLineA());
    append(note, sizeof note, &note_length, "\r\n");
    append(path, sizeof path, &length, ".loaded");
    file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        WriteFile(file, note, note_length, &written, NULL);
        CloseHandle(file);
    }
    return TRUE;
}
