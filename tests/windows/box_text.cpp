// For the wine tests only, never shipped: reads the text of a message box on
// the screen, whole. Wine's relay trace cuts a string at about 300 characters,
// and a failure box that names ten units is longer.
//
//   box_text TITLE OUTPUT
//
// Waits up to 10 s for a visible dialog window titled TITLE, and writes the
// texts of its static controls (the box's message; its icon has none) to the
// file OUTPUT in UTF-8, one after the other. Exit code 0 when the box was
// found, 1 when not, 2 on a usage or output error.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace
{

const wchar_t* wanted_title;
HWND found_box;
FILE* output;

BOOL CALLBACK match_box(HWND window, LPARAM)
{
    wchar_t class_name[16];
    wchar_t title[256];
    if (!IsWindowVisible(window) || !GetClassNameW(window, class_name, 16) || std::wcscmp(class_name, L"#32770") != 0) {
        return TRUE;
    }
    GetWindowTextW(window, title, 256);
    if (std::wcscmp(title, wanted_title) != 0) {
        return TRUE;
    }
    found_box = window;
    return FALSE;
}

wchar_t text[65536];
char utf8[4 * 65536];

BOOL CALLBACK write_static_text(HWND control, LPARAM)
{
    wchar_t class_name[16];
    if (!GetClassNameW(control, class_name, 16) || _wcsicmp(class_name, L"Static") != 0) {
        return TRUE;
    }
    // WM_GETTEXT is carried across processes; the box's thread answers it
    // from its modal loop.
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXT, sizeof text / sizeof text[0], reinterpret_cast<LPARAM>(text),
                             SMTO_ABORTIFHUNG, 5000, &length) ||
        length == 0) {
        return TRUE;
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8, sizeof utf8, nullptr, nullptr);
    std::fwrite(utf8, 1, static_cast<std::size_t>(bytes), output);
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: box_text TITLE OUTPUT\n");
        return 2;
    }
    wanted_title = argv[1];
    ULONGLONG deadline = GetTickCount64() + 10000;
    while (!found_box && GetTickCount64() < deadline) {
        EnumWindows(match_box, 0);
        if (!found_box) {
            Sleep(50);
        }
    }
    if (!found_box) {
        return 1;
    }
    output = _wfopen(argv[2], L"wb");
    if (!output) {
        return 2;
    }
    EnumChildWindows(found_box, write_static_text, 0);
    return std::fclose(output) == 0 ? 0 : 2;
}
