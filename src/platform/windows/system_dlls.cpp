// DLLs only from the system folder. The program is often started from a
// folder that others can write into (a download folder, a shared library
// folder), which Windows would otherwise search first for every DLL that is
// not a KnownDLL. So:
// - the program imports statically only KnownDLLs (KERNEL32, msvcrt), which
//   Windows always takes from the system folder;
// - its entry point restricts the search to the system folder before
//   anything else runs;
// - USER32, for the message box, is loaded later from the system folder
//   (the call to MessageBoxA goes through an import cell defined here), and
//   with it, before the box is shown, the DLLs the box loads itself.
#include "win32.h"

// The C runtime's start-up, which calls the constructors and then WinMain.
extern "C" int WinMainCRTStartup();

namespace
{

// SetDefaultDllDirectories, which Windows Vista and 7 have only with update
// KB2533623, so it is looked up rather than imported.
using set_default_dll_directories_function = BOOL(WINAPI*)(DWORD);

using message_box_function = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);

// The DLLs the box loads while it is shown, through imports of its own DLLs
// that are resolved late (delay-loaded): the visual style (uxtheme, which
// draws the button with msimg32) and the input method support (imm32, which
// needs ole32). A late import can be searched for without the restriction
// above (wine searches the program's folder first for it), so they are
// loaded from the system folder first and the box finds them loaded.
// comctl32 is not among them: the box takes version 6, with the visual
// style, from the side-by-side store as the program's manifest asks, which a
// load from the system folder would not.
constexpr const char* box_dlls[] = {"uxtheme.dll", "msimg32.dll", "imm32.dll", "ole32.dll"};

// A function of a DLL as the given function type.
template <typename Function> Function find_function(HMODULE dll, const char* name)
{
    if (dll == nullptr) {
        return nullptr;
    }
    // Through the generic function pointer type, which any function pointer
    // converts to and from.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

// Loads a DLL from the system folder only. Without the search flags (Windows
// Vista and 7 without KB2533623), by its full path in the system folder;
// its own imports are then searched from there too.
HMODULE load_system_dll(const char* name)
{
    HMODULE dll = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll != nullptr) {
        return dll;
    }
    char path[MAX_PATH];
    const UINT folder_length = GetSystemDirectoryA(path, MAX_PATH);
    const UINT name_length = lstrlenA(name);
    if (folder_length == 0 || folder_length + 1 + name_length >= MAX_PATH) {
        return nullptr;
    }
    path[folder_length] = '\\';
    lstrcpyA(path + folder_length + 1, name);
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Every later LoadLibrary, and every import of a DLL loaded later, searches
// the system folder only; neither the program's folder nor the working
// folder.
void restrict_dll_search()
{
    const auto set_default_dll_directories = find_function<set_default_dll_directories_function>(
        GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
    if (set_default_dll_directories != nullptr) {
        set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    // Takes the working folder out of the search where the call above is
    // missing.
    SetDllDirectoryA("");
}

int WINAPI message_box_from_system(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    const auto message_box = find_function<message_box_function>(load_system_dll("user32.dll"), "MessageBoxA");
    if (message_box == nullptr) {
        return 0;
    }
    for (const char* dll : box_dlls) {
        load_system_dll(dll);
    }
    return message_box(owner, text, caption, type);
}

} // namespace

// The program's entry point (the linker is told so): the search is
// restricted before the C runtime's start-up or anything else can load a
// DLL. The symbol name is the same for 32 and 64 bits.
extern "C" int quarnel_entry() __asm__("quarnel_entry");
extern "C" int quarnel_entry()
{
    restrict_dll_search();
    return WinMainCRTStartup();
}

// The import cell through which the compiler calls MessageBoxA (declared as
// a DLL import by the system's header), under its names for 32-bit x86
// (stdcall-decorated) and for x86-64; only the one in use is referenced.
// Defined here, it keeps the linker from importing USER32.
extern "C" {
extern const message_box_function message_box_cell_x86 __asm__("__imp__MessageBoxA@16");
extern const message_box_function message_box_cell_x64 __asm__("__imp_MessageBoxA");
const message_box_function message_box_cell_x86 = &message_box_from_system;
const message_box_function message_box_cell_x64 = &message_box_from_system;
}
