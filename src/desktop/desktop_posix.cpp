// The desktop on Linux: the chooser (zenity, kdialog), the opener (xdg-open), the error window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "desktop.hpp"
#include "files/platform_file.hpp"
#include "messages.hpp"

extern char** environ;

namespace palmconv::desktop {

namespace {

// Set by the desktop entry's Exec line on the runs the desktop starts.
constexpr char desktop_mark[] = "PALMCONV_DESKTOP_LAUNCH";

bool graphical_session() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The full path of an executable named `name` on PATH; empty when there is none.
std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    const std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate =
            (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Attributes under which a helper starts as the caller started this program: every signal that
// this program ignores or answers for its own use back at its default (one the caller ignored
// stays ignored), and, if asked, in a session of its own.
struct SpawnAttributes {
    explicit SpawnAttributes(bool own_session) {
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : platform::signals_set_aside()) sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(
            &attributes,
            static_cast<short>(POSIX_SPAWN_SETSIGDEF | (own_session ? POSIX_SPAWN_SETSID : 0)));
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t attributes;
};

// Runs a chooser and returns what it printed, less the final newline; empty when it was cancelled.
std::string run_chooser(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    auto argv = argv_of(args);
    pid_t pid = 0;
    SpawnAttributes spawn(false);
    const bool started =
        posix_spawn(&pid, argv[0], &actions, &spawn.attributes, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    std::string printed;
    char buffer[4096];
    ssize_t n = 0;
    while (started &&
           ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) printed.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (!started || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return {};
    }
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    return printed;
}

// The dialog tool of this session: zenity, or kdialog where zenity is missing; empty for none.
struct DialogTool {
    std::string path;
    bool is_zenity = false;
};

DialogTool dialog_tool() {
    if (std::string zenity = find_on_path("zenity"); !zenity.empty()) return {zenity, true};
    return {find_on_path("kdialog"), false};
}

// Starts a program with its standard streams on /dev/null, in a session of its own when asked;
// its process ID, or -1 when it could not be started.
pid_t spawn_quiet(std::vector<std::string> args, bool own_session) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    SpawnAttributes spawn(own_session);
    auto argv = argv_of(args);
    pid_t pid = 0;
    const bool started =
        posix_spawn(&pid, argv[0], &actions, &spawn.attributes, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return started ? pid : -1;
}

// Runs a dialog that prints nothing of interest, and waits for it to be closed.
void run_dialog(std::vector<std::string> args) {
    const pid_t pid = spawn_quiet(std::move(args), false);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Choice choose_input() {
    if (!graphical_session()) return {{}, false};
    const DialogTool tool = dialog_tool();
    if (tool.path.empty()) return {{}, false};
    if (tool.is_zenity) {
        return {run_chooser({tool.path, "--file-selection", "--title=Open",
                             "--file-filter=Palm Database Files (*.pdb) | *.pdb",
                             "--file-filter=All Files (*.*) | *"})};
    }
    return {run_chooser({tool.path, "--title", "Open", "--getopenfilename", ".",
                         "*.pdb|Palm Database Files (*.pdb)\n*|All Files (*.*)"})};
}

bool take_desktop_mark() {
    const char* mark = std::getenv(desktop_mark);
    const bool marked = mark != nullptr && std::strcmp(mark, "1") == 0;
    unsetenv(desktop_mark);
    return marked;
}

namespace {

// The process that starts the desktop's programs for the confined program, and the pipe its one
// request goes through; none where the run needs no desktop program.
struct Starter {
    pid_t pid = -1;
    int requests = -1;
};
Starter starter;

// What the starter is asked to do.
enum class Request : char { launch = 'L', show_failure = 'F' };

void show_failure_here(const std::string& message, const std::string& reason);
void launch_here(const std::string& path);

// The longest reason shown beneath a message.
constexpr std::size_t longest_reason = 2048;

// Whether `text` is one of the program's own messages, then a line end and a reason: one line,
// of no control characters, and not too long to read.
bool is_a_message(const std::string& text) {
    const std::size_t end = text.find('\n');
    const std::string message = text.substr(0, end);
    const std::string reason = end == std::string::npos ? "" : text.substr(end + 1);
    if (reason.size() > longest_reason) return false;
    for (const char c : reason) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    for (int o = static_cast<int>(Outcome::converted);
         o <= static_cast<int>(Outcome::output_not_written); ++o) {
        if (message == report_for(static_cast<Outcome>(o)).message) return true;
    }
    return false;
}

// The starter's life: reads one request, to its end, does it, and ends. The confined program may
// have been taken over: it can only ask for the output the run was started for to be opened, or
// for one of the program's own messages to be shown, never for a program or an address of its
// choosing.
[[noreturn]] void serve(int requests, const std::string& output) {
    std::string request;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(requests, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) request.append(buffer, static_cast<std::size_t>(n));
    }
    struct stat st {};
    if (request == std::string(1, static_cast<char>(Request::launch)) && !output.empty() &&
        stat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        launch_here(output);
    } else if (!request.empty() && request[0] == static_cast<char>(Request::show_failure) &&
               is_a_message(request.substr(1))) {
        const std::string text = request.substr(1);
        const std::size_t end = text.find('\n');
        show_failure_here(text.substr(0, end),
                          end == std::string::npos ? "" : text.substr(end + 1));
    }
    _exit(0);
}

// Hands the starter its request, if there is one, and waits until it has done it; true where a
// starter took it.
bool ask_starter(Request what, const std::string& text) {
    if (starter.pid < 0) return false;
    const std::string request = static_cast<char>(what) + text;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = write(starter.requests, request.data() + sent, request.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    finish();
    return true;
}

}  // namespace

void prepare_for_confinement(const std::string& output, bool person_at_desktop) {
    if (!person_at_desktop || !graphical_session() || starter.pid >= 0) return;
    int requests[2];
    if (pipe2(requests, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        // Holds none of the conversion's files: only the pipe and the standard streams.
        close(requests[1]);
        for (int fd = 3; fd < requests[0]; ++fd) close(fd);
        (void)syscall(SYS_close_range, requests[0] + 1, ~0U, 0);
        serve(requests[0], output);
    }
    close(requests[0]);
    if (pid < 0) {
        close(requests[1]);
        return;
    }
    starter = {pid, requests[1]};
}

void finish() {
    if (starter.pid < 0) return;
    close(starter.requests);
    int status = 0;
    while (waitpid(starter.pid, &status, 0) < 0 && errno == EINTR) {
    }
    starter = {};
}

void show_failure(const std::string& message, const std::string& reason, bool person_at_desktop) {
    // A run from a terminal, a script or a service has its message where its caller reads it.
    if (!person_at_desktop || !graphical_session()) return;
    const std::string line = reason.substr(0, longest_reason);
    if (!ask_starter(Request::show_failure, message + "\n" + line)) {
        show_failure_here(message, line);
    }
}

void launch(const std::string& path, bool person_at_desktop) {
    // Nobody running a command expects a window for every file it converts.
    if (!person_at_desktop || !graphical_session()) return;
    if (!ask_starter(Request::launch, std::string())) launch_here(path);
}

namespace {

void show_failure_here(const std::string& message, const std::string& reason) {
    const DialogTool tool = dialog_tool();
    if (tool.path.empty()) return;
    const std::string text = reason.empty() ? message : message + "\n\n" + reason;
    if (tool.is_zenity) {
        run_dialog({tool.path, "--error", "--title=palmconv", "--no-markup", "--text=" + text});
    } else {
        // kdialog takes text that looks like markup for markup: a name is shown as it is.
        std::string plain;
        for (const char c : text) {
            plain += c == '<' ? "\u2039" : c == '>' ? "\u203a" : std::string(1, c);
        }
        run_dialog({tool.path, "--title", "palmconv", "--error", plain});
    }
}

void launch_here(const std::string& path) {
    const std::string opener = find_on_path("xdg-open");
    if (opener.empty()) return;
    // A name starting with '-' would be taken for an option. In a session of its own, the opener
    // outlives this process and ignores the terminal's signals.
    spawn_quiet({opener, path[0] == '-' ? "./" + path : path}, true);
}

}  // namespace

}  // namespace palmconv::desktop
