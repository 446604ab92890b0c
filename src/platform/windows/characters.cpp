// The characters of the process's ANSI code page, as the system tells them.
// Built with the message box reporter, which cuts its title at whole
// characters.
#include "platform/platform.h"

std::size_t ansi_character_length(const char* text)
{
    const UINT code_page = GetACP();
    if (code_page == CP_UTF8) {
        // The shortest run the system reads as one whole character.
        for (int length = 1; length <= 4 && text[length - 1] != '\0'; ++length) {
            if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0) != 0) {
                return static_cast<std::size_t>(length);
            }
        }
        return 1;
    }
    // Double-byte code pages: a lead byte and the byte after it. Single-byte
    // code pages know no lead byte.
    return IsDBCSLeadByteEx(code_page, static_cast<BYTE>(*text)) && text[1] != '\0' ? 2 : 1;
}
