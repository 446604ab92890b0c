// Starting the installer from a forked test process: directly, or in a cross
// build through the emulator that runs it (QUARNEL_INSTALL_EMULATOR, e.g.
// "qemu-aarch64 -L /usr/aarch64-linux-gnu"), which is told the first
// argument to hand the program.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

// Replaces the calling process with the installer; returns only when that
// failed.
inline void exec_installer(const char* argv0)
{
#ifdef QUARNEL_INSTALL_EMULATOR
    std::vector<std::string> words;
    std::istringstream emulator(QUARNEL_INSTALL_EMULATOR);
    for (std::string word; emulator >> word;) {
        words.push_back(word);
    }
    words.insert(words.end(), {"-0", argv0, QUARNEL_INSTALL_BINARY});
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
#else
    execl(QUARNEL_INSTALL_BINARY, argv0, static_cast<char*>(nullptr));
#endif
}
