#pragma once

#include "platform/failure.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A scratch directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores the old value on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A scratch HOME: HOME points at a new empty directory and XDG_CONFIG_HOME is unset, for the life of the object.
class ScratchHome {
public:
    ScratchHome();
    const std::filesystem::path& home() const { return dir_.path(); }
    std::filesystem::path config_directory() const { return home() / ".config" / "norvik-driver"; }

private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv xdg_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Writes an executable shell script (with a #!/bin/sh line added) and returns its path.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

// Puts `dir` first on PATH for the life of the object.
class PrependPath {
public:
    explicit PrependPath(const std::filesystem::path& dir);

private:
    ScopedEnv path_;
};

// A failure as "call object: text" (the text as the panel's messages say it), to check all three at once.
std::string failure_said(const Failure& failure);

// Runs `action` in a forked child process and returns the text it returned, or "child failed: …" when the child
// could not be started or did not end normally.
std::string run_in_child(const std::function<std::string()>& action);

// Whether a process of the account `uid` (no supplementary groups) can reach and run /bin/sh: not so where the root
// folder is closed to other accounts (a chroot made in a 0700 temporary folder), where nothing it runs could start.
bool account_runs_programs(uid_t uid);

// Runs `action` in a child process in which `directory` cannot be written: as root a read-only bind mount of it in a
// mount namespace of the child's own (the system then says EROFS), otherwise with its write permission removed for
// the child's run (EACCES). Returns what the action returned, or "child failed: …" when the child could not set
// it up; `expected_error` gets the system error text the file system gives there.
std::string run_in_read_only(const std::filesystem::path& directory, const std::function<std::string()>& action,
                             std::string& expected_error);

// True when a process with this pid exists and is not a zombie.
bool process_alive(int pid);
