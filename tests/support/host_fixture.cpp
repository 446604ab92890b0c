/*
 * Builds the tests' scaffolding on top of plain system calls: a temporary folder removed when its
 * object goes, small file helpers, and the ways to start the installer binary chosen at build
 * time. start_installer forks, points the child's standard output at a pipe and execs the program,
 * directly or through an emulator. drain reads that pipe to its end, and run_installer joins both
 * steps with a wait for the exit status.
 */
#include "host_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace host_fixture
{
namespace
{

void remove_tree(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // Permissions are opened first, so a folder whose read or search bits a test removed can
        // still be listed and emptied; the folder itself goes only after its contents.
        chmod(path.c_str(), 0755);
        for (const std::string& name : list(path)) {
            remove_tree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

} // namespace

temp_dir::temp_dir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, which is why the pattern's own buffer is
    // passed.
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quarnel-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    remove_tree(path_);
}

void write_file(const std::string& path, const std::string& contents, unsigned mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A folder can be opened as a stream, so it is reported as missing rather than read.
    if (!in || is_dir(path)) {
        return "<missing>";
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

unsigned mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> list(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> installer_command(const std::string& argv0)
{
    std::vector<std::string> words;
#ifdef QUARNEL_INSTALL_EMULATOR
    std::istringstream emulator(QUARNEL_INSTALL_EMULATOR);
    // The emulator setting is split on whitespace into separate words, its options kept in order
    // before -0, argv0 and the program.
    for (std::string word; emulator >> word;) {
        words.push_back(word);
    }
    // qemu-user sets the program's first argument with -0.
    words.push_back("-0");
    words.push_back(argv0);
    words.push_back(QUARNEL_INSTALL_BINARY);
#else
    words.push_back(argv0);
#endif
    return words;
}

std::string installer_shell_command()
{
#ifdef QUARNEL_INSTALL_EMULATOR
    return QUARNEL_INSTALL_EMULATOR " '" QUARNEL_INSTALL_BINARY "'";
#else
    return "'" QUARNEL_INSTALL_BINARY "'";
#endif
}

void exec_installer(const std::string& argv0, const std::vector<std::string>& args)
{
    std::vector<std::string> words = installer_command(argv0);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
#ifdef QUARNEL_INSTALL_EMULATOR
    // Under an emulator, argv[0] is the emulator's first word, looked up on the search path.
    // Otherwise the binary's fixed path is run, and argv0 only becomes the program's first
    // argument.
    execvp(argv[0], argv.data());
#else
    execv(QUARNEL_INSTALL_BINARY, argv.data());
#endif
}

started_installer start_installer(const std::string& dir, const std::string& argv0,
                                  const std::vector<std::string>& args, const std::function<void()>& in_child)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        if (chdir(dir.c_str()) != 0) {
            // 126 marks a folder that could not be entered and 127 an exec that failed, so a test
            // sees either in the exit code.
            _exit(126);
        }
        if (in_child) {
            in_child();
        }
        exec_installer(argv0, args);
        _exit(127);
    }
    // The parent keeps only the reading end. With its own writing end closed, drain sees end of
    // file once the child and anything it started have closed theirs.
    close(pipe_fds[1]);
    return {child, pipe_fds[0]};
}

std::string drain(int output)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(output, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(output);
    return text;
}

run_result run_installer(const std::string& dir, const std::string& argv0, const std::vector<std::string>& args,
                         const std::function<void()>& in_child)
{
    const started_installer installer = start_installer(dir, argv0, args, in_child);
    run_result result;
    result.output = drain(installer.output);
    int status = 0;
    waitpid(installer.pid, &status, 0);
    // A program killed by a signal reports 128 plus the signal's number, as shells do: SIGKILL,
    // number 9, gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

pid_t ended_process()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

std::string box_line(const std::string& text, const std::string& title)
{
    return "[" + title + "] " + text + "\n";
}

std::string first_line(const std::string& output)
{
    const std::size_t end = output.find('\n');
    // Example: "ok\nmore" gives "ok\n"; output with no line break comes back whole.
    return end == std::string::npos ? output : output.substr(0, end + 1);
}

} // namespace host_fixture
