#pragma once
// The one process layer of the system: listing processes through /proc, ending them (one or a whole tree),
// starting programs without a shell and waiting for them. Everything that starts or ends a process goes
// through here, so children are always reaped and nothing is left a zombie.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv {

struct ProcessInfo {
    int pid = 0;
    int ppid = 0;
    std::string name;                  // /proc/<pid>/comm (the kernel keeps at most 15 bytes)
    std::vector<std::string> cmdline;  // argv as the process sees it; empty for kernel threads and zombies
};

class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every process visible in /proc. Processes that end while being read are left out.
std::vector<ProcessInfo> list_processes();
// One process, or no value when it does not exist (or has become a zombie).
std::optional<ProcessInfo> read_process(int pid);
// True while the process exists and is not a zombie.
bool process_alive(int pid);

// SIGTERM / SIGKILL. False when the process is gone or the signal was refused; never throws.
bool terminate_process(int pid);
bool kill_process(int pid);

// Inodes of the TCP sockets listening on `port` (0: on any port) at any local address, IPv4 and IPv6 (from
// /proc/net/tcp{,6}).
std::vector<unsigned long> listening_socket_inodes(int port);
// The processes among `pids` that hold the socket with this inode among their open descriptors.
std::vector<int> socket_holders(unsigned long inode, const std::vector<int>& pids);

// The process and all its descendants (by parent links at the moment of the call), the root first.
std::vector<int> process_tree(int root_pid);
// Signals every process of the tree; returns how many were signalled.
int terminate_process_tree(int root_pid);
int kill_process_tree(int root_pid);

// Waits until the process is gone (exited, or a zombie of someone else). True when it went in time.
bool wait_process_gone(int pid, std::chrono::milliseconds timeout);

// A pipe for talking to a child: both ends close-on-exec, so only the end handed over in
// SpawnOptions::inherit_fds reaches the child. Closes what it still owns. Throws ProcessError when the system
// refuses.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read();
    void close_write();
    // Gives up ownership of an end (which then stays open) and returns it.
    int release_read();
    int release_write();

private:
    int fds_[2] = {-1, -1};
};

enum class StdStream { Inherit, Null };

struct SpawnOptions {
    std::vector<std::string> args;  // arguments after argv[0]; argv[0] is the program path
    // Full environment ("NAME=value"); the parent's environment when absent.
    std::optional<std::vector<std::string>> environment;
    std::filesystem::path working_dir;  // the parent's when empty
    StdStream stdin_mode = StdStream::Null;
    StdStream stdout_mode = StdStream::Inherit;
    StdStream stderr_mode = StdStream::Inherit;
    // Descriptors handed to the child: (descriptor in this process, number in the child), in any order even
    // where one's number is another's target. Every other descriptor above 2 is closed in the child, whatever
    // its close-on-exec flag.
    std::vector<std::pair<int, int>> inherit_fds;
    bool new_process_group = false;
};

// Starts the program directly (no shell, no PATH search unless the name has no "/"). The child is reaped
// by a watcher of this process as soon as it exits. Throws ProcessError when it cannot be started.
int spawn_process(const std::filesystem::path& program, const SpawnOptions& options = {});

// For a child started by spawn_process: its exit status once it has exited (the exit code, or the negative
// signal number when a signal ended it), no value when it is still running after the time-out.
// Throws ProcessError for a pid this process did not spawn.
std::optional<int> wait_child(int pid, std::chrono::milliseconds timeout);
// Non-blocking form of wait_child.
std::optional<int> child_exit_status(int pid);

}  // namespace qv
