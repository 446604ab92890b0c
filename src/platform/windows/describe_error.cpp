// The system's words for an error, in the user's language, as the ANSI calls
// would read them (UTF-8 under the manifest's code page). The system is
// called directly, as for the title's characters.
#include "ansi_text.h"
#include "platform/error_words.h"

namespace
{

// The system's longest messages run to a few hundred characters; a longer
// one is cut. In UTF-8 a UTF-16 unit takes at most 3 bytes.
constexpr DWORD wide_room = 1024;
wchar_t wide[wide_room];
char narrow[wide_room * 3 + 1];

} // namespace

void describe_error(DWORD error, char* text, std::size_t room)
{
    // Language 0: the thread's language (the user's), then the user's and the
    // system's defaults. No inserts: the words are shown as they stand.
    const char* words = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        wide, wide_room, nullptr);
    if (length != 0 &&
        WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, static_cast<int>(sizeof narrow), nullptr, nullptr) != 0) {
        words = narrow;
    }
    put_error_words(words, error, text, room);
}

void to_ansi_text(const wchar_t* text, char* ansi, std::size_t room)
{
    if (room == 0) {
        return;
    }
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, static_cast<int>(room), nullptr, nullptr) == 0) {
        ansi[0] = '\0';
    }
}
