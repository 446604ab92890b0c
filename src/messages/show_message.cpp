#include "show_message.h"

#include <cstdlib>
#include <cstring>

#include "fpu/fpu_state.h"
#include "platform/platform.h"

void derive_caption(const char* command_line, char* caption)
{
    // Only the end pointer matters: it skips a leading number, with the white
    // space and sign strtol accepts before it, and stays at the start when
    // there is no digit.
    char* scan_start = nullptr;
    (void)std::strtol(command_line, &scan_start, 10);

    const char* name = std::strrchr(scan_start, '\\');
    name = name != nullptr ? name + 1 : scan_start;

    // The cut to 32 bytes comes before the trims. It falls between whole
    // characters of the ANSI code page: a character that would cross it is
    // left out whole.
    std::size_t length = 0;
    while (name[length] != '\0') {
        const std::size_t next = length + ansi_character_length(name + length);
        if (next > caption_size - 1) {
            break;
        }
        length = next;
    }
    std::memcpy(caption, name, length);
    caption[length] = '\0';

    if (length > 0 && caption[length - 1] == ' ') {
        caption[--length] = '\0';
    }
    if (length > 0 && caption[length - 1] == '"') {
        caption[--length] = '\0';
    }
    if (length == 0) {
        std::memcpy(caption, "Error", sizeof "Error");
    }
}

namespace
{

int show_box(const char* text, UINT type)
{
    char caption[caption_size];
    derive_caption(GetCommandLineA(), caption);

    // The box runs with the unit initialised (all exceptions masked); whatever
    // it does to the unit is undone afterwards.
    fpu_state_image state;
    save_fpu_state(&state);
    const int answer = MessageBoxA(nullptr, text, caption, type);
    restore_fpu_state(&state);
    return answer;
}

} // namespace

void show_message(const char* text)
{
    show_box(text, MB_OK);
}

bool ask_to_retry(const char* text)
{
    // Without a desktop MessageBoxA returns at once with no answer (0, or -1
    // under wine): only Retry runs again, so an unattended run never loops.
    return show_box(text, MB_RETRYCANCEL | MB_ICONWARNING) == IDRETRY;
}
