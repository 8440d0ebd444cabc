/*
 * Scratch directories, scoped environment changes, file helpers and forked-child probes for the
 * tests. ScopedEnv underlies ScratchHome and PrependPath. run_in_child carries a child's returned
 * text back through a pipe, and account_runs_programs and run_in_read_only use it to try things
 * under other rights.
 */
#include "test_env.hpp"

#include <grp.h>

#include "platform/system_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexora-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the buffer itself, then creates the directory with mode
    // 0700.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions first so tests that removed them still clean up.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before setenv, which may replace the string getenv pointed to.
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// dir_ is declared before home_, so the directory exists when HOME is set to it.
ScratchHome::ScratchHome() : home_("HOME", dir_.path().string()), xdg_("XDG_CONFIG_HOME", std::nullopt) {}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

static std::string path_with(const std::filesystem::path& dir) {
    const char* old = std::getenv("PATH");
    // If PATH is unset, /usr/bin:/bin is used instead. For dir /tmp/d and PATH /usr/bin, the
    // result is /tmp/d:/usr/bin.
    return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

PrependPath::PrependPath(const std::filesystem::path& dir) : path_("PATH", path_with(dir)) {}

bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold ')', so the last one is used. The state
    // letter follows it after one space, and Z marks a zombie.
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

bool account_runs_programs(uid_t uid) {
    return run_in_child([uid] {
               // Groups are dropped and the gid set before setuid, since after setuid the process
               // can no longer change them; uid serves as the gid too.
               if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                   return std::string("no");
               return std::string(::access("/bin/sh", X_OK) == 0 ? "yes" : "no");
           }) == "yes";
}

std::string run_in_child(const std::function<std::string()>& action) {
    int result_pipe[2];
    if (::pipe(result_pipe) != 0)
        return "child failed: pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result_pipe[0]);
        // The child writes its text and leaves by _exit, which skips exit handlers and does not
        // flush stdio buffers copied from the parent.
        const std::string result = action();
        (void)!::write(result_pipe[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    std::string result;
    char buffer[512];
    // Reads until EOF, which comes once the child's write end closes at exit; the parent closed
    // its own copy first, or the read would never end.
    for (ssize_t got; (got = ::read(result_pipe[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<size_t>(got));
    ::close(result_pipe[0]);
    int status = 0;
    // When fork fails, the read sees EOF at once and the result becomes "child failed: status 0".
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result = "child failed: status " + std::to_string(status);
    return result;
}

std::string run_in_read_only(const std::filesystem::path& directory, const std::function<std::string()>& action,
                             std::string& expected_error) {
    const bool root = ::geteuid() == 0;
    expected_error = root ? system_error_text(EROFS) : system_error_text(EACCES);
    const auto old_perms = std::filesystem::status(directory).permissions();
    // Root ignores permission bits, so only non-root changes the mode. The change is made in the
    // parent before forking, so the child sees it.
    if (!root)
        std::filesystem::permissions(directory, std::filesystem::perms(0555));
    std::string result = run_in_child([&] {
        const char* dir = directory.c_str();
        // / is made private first so the bind mount stays out of the parent's namespace. The
        // directory is bind-mounted, then remounted read-only, because a first bind mount does not
        // take MS_RDONLY.
        if (root && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     ::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
                     ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
            return "child failed: read-only bind mount: " + std::string(std::strerror(errno));
        return action();
    });
    if (!root)
        std::filesystem::permissions(directory, old_perms);
    return result;
}

std::string failure_said(const Failure& failure) {
    return std::string(failure.call) + " " + failure.object + ": " + failure_text(failure);
}
