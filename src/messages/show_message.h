// Telling the user something in a modal message box titled from the command
// line.
#pragma once

// Room of the title: 32 bytes and the terminating zero.
constexpr int caption_size = 33;

// Works out the message box title from a command line: the text after the
// last backslash (after a leading decimal number, if any), cut to at most 32
// bytes without splitting a character of the ANSI code page, then one
// trailing space and then one trailing double quote removed; "Error" when
// nothing is left.
void derive_caption(const char* command_line, char* caption);

// Shows text in a modal box with one OK button and returns once the user has
// closed it. The floating-point unit's state is saved around the box.
void show_message(const char* text);

// Asks in a modal warning box with Retry (the default) and Cancel, titled and
// with the unit's state saved as show_message does. True for Retry; Cancel,
// and a box that could not be shown, give false.
bool ask_to_retry(const char* text);
