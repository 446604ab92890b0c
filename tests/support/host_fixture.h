// Temporary folders and files for the tests of the host layer and of the real
// program.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace host_fixture
{

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes (permission bits are reset first).
class temp_dir
{
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& contents, unsigned mode = 0644);
// The file's contents, or "<missing>".
std::string read_file(const std::string& path);
bool exists(const std::string& path);
bool is_dir(const std::string& path);
unsigned mode_of(const std::string& path);
// Names in a folder, sorted, without "." and "..".
std::vector<std::string> list(const std::string& dir);

struct run_result {
    int exit_code = -1;
    std::string output;
};

// The words that start the installer built for the host, with argv0 as its
// first argument: the program itself, or, in a cross build, the emulator
// that runs it (QUARNEL_INSTALL_EMULATOR, which qemu-user is told the first
// argument to hand the program).
std::vector<std::string> installer_command(const std::string& argv0);

// The same as text for a shell, with the program's own name as argv0.
std::string installer_shell_command();

// Replaces the calling process with the installer; returns only when that
// failed.
void exec_installer(const std::string& argv0, const std::vector<std::string>& args = {});

// A started installer: its process and the reading end of its standard
// output.
struct started_installer {
    int pid = -1;
    int output = -1;
};

// Starts the installer built for the host in dir, with argv0 as its first
// argument and the further arguments as given; in_child runs in the child,
// in dir, just before the program starts.
started_installer start_installer(const std::string& dir, const std::string& argv0,
                                  const std::vector<std::string>& args = {},
                                  const std::function<void()>& in_child = {});

// Everything left on a started installer's output, which is closed.
std::string drain(int output);

// The line the host build writes for a message box: "[title] text" and a
// line break, title being the first argument the program was started with
// (the tests start it as "quarnel-install" unless they test the title). The
// whole of a success box, the first line of a failure box.
std::string box_line(const std::string& text, const std::string& title = "quarnel-install");

// The output up to and with its first line break: the whole of a success
// box, the first line of a failure box (its details follow on further lines).
std::string first_line(const std::string& output);

// The number of a process that has ended: one no temporary's owner has while
// it runs.
pid_t ended_process();

// Starts the installer as start_installer does and waits for it.
run_result run_installer(const std::string& dir, const std::string& argv0, const std::vector<std::string>& args = {},
                         const std::function<void()>& in_child = {});

} // namespace host_fixture
