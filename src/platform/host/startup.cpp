// Host start-up: stands in for the Windows start-up code, which hands the
// command line and a module handle to WinMain and ends the process with its
// result.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "fpu/fpu_state.h"
#include "host_platform.h"
#include "platform/platform.h"

namespace
{

// Descriptors 0-2 that were closed are opened on /dev/null, so that no file
// the program opens can take their place and receive its output.
void guard_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
}

int module_marker;

} // namespace

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    // A broken standard output must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string command_line = host_join_command_line(argc, argv);
    host_set_command_line(command_line);

    // WinMain gets the text after the program's name and the blanks after it.
    std::size_t arguments = argc > 0 ? std::string(argv[0]).size() : 0;
    while (arguments < command_line.size() && (command_line[arguments] == ' ' || command_line[arguments] == '\t')) {
        ++arguments;
    }
    std::string tail = command_line.substr(arguments);

    load_startup_fpu_state();
    const int result = WinMain(&module_marker, nullptr, tail.data(), SW_SHOWDEFAULT);
    std::exit(result);
}
