// show_message.cpp calls into the platform; the fuzz targets only reach
// derive_caption, so these are there for the link and never run.
#include <cstdlib>

#include "platform/platform.h"

LPSTR GetCommandLineA()
{
    std::abort();
}

int MessageBoxA(HWND, LPCSTR, LPCSTR, UINT)
{
    std::abort();
}
