/*
 * Answers questions about processes and TCP listeners from /proc, and ends processes with signals.
 * State lookups go through read_stat, where a failed read means the process is gone. Single
 * lookups treat zombies as gone too, while process_tree may still list them below the root. To
 * find who listens on a port, the inodes from listening_socket_inodes are matched by
 * socket_holders against the descriptors of candidate pids. Results are snapshots, so a process
 * may have ended before the caller acts on them.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <fstream>
#include <string_view>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace qv {
namespace {

// Plain read(2): a process that ends while its /proc files are read makes read fail with ESRCH, which must read
// as "gone", never as an exception (iostreams throw from underflow there).
std::string read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    while (true) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and every error except EINTR end the loop alike; the caller gets what was
        // read so far, possibly nothing.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

struct StatFields {
    char state = '?';
    int ppid = 0;
};

// The command name in /proc/<pid>/stat may hold blanks and parentheses, so fields are read after the last ')'.
std::optional<StatFields> read_stat(int pid) {
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    // Adding 2 skips the parenthesis and the blank after it: "7 (a) b) S 1" leaves "S 1", so the
    // state is S and the parent 1.
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    StatFields f;
    if (!(rest >> f.state >> f.ppid)) return std::nullopt;
    return f;
}

std::optional<ProcessInfo> read_info(int pid) {
    auto stat = read_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.ppid = stat->ppid;
    auto base = "/proc/" + std::to_string(pid);
    info.name = read_small_file(base + "/comm");
    while (!info.name.empty() && (info.name.back() == '\n' || info.name.back() == '\0')) info.name.pop_back();
    auto raw = read_small_file(base + "/cmdline");
    std::size_t start = 0;
    while (start < raw.size()) {
        // Each argument ends with a NUL. The bytes a, NUL, NUL, b, NUL give "a", "" and "b": empty
        // arguments are kept, and the final NUL adds no extra one.
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        info.cmdline.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return info;
}

std::vector<int> all_pids() {
    std::vector<int> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (auto* entry = readdir(dir)) {
        int pid = 0;
        const char* name = entry->d_name;
        auto [ptr, ec] = std::from_chars(name, name + std::char_traits<char>::length(name), pid);
        // The whole name must be a number: "12ab" stops at the a, "self" does not parse, and both
        // are skipped.
        if (ec == std::errc() && *ptr == '\0' && pid > 0) pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

bool send_signal(int pid, int sig) {
    if (pid <= 0) return false;  // 0 and -1 would signal whole groups
    return ::kill(pid, sig) == 0;
}

int signal_tree(int root, int sig) {
    int count = 0;
    // The tree is collected in full before the first signal goes out. Children of a process that
    // dies get a new parent, so looking up links between signals could lose them.
    for (int pid : process_tree(root))
        if (send_signal(pid, sig)) ++count;
    return count;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> result;
    for (int pid : all_pids())
        if (auto info = read_info(pid)) result.push_back(std::move(*info));
    return result;
}

std::optional<ProcessInfo> read_process(int pid) {
    if (pid <= 0) return std::nullopt;
    return read_info(pid);
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    auto stat = read_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

bool terminate_process(int pid) { return send_signal(pid, SIGTERM); }
bool kill_process(int pid) { return send_signal(pid, SIGKILL); }

std::vector<int> process_tree(int root_pid) {
    if (!process_alive(root_pid)) return {};
    // Parent links are read in one pass over /proc and turned into a parent-to-children map, so
    // the walk below needs no further reads.
    std::multimap<int, int> children;
    for (int pid : all_pids())
        if (auto stat = read_stat(pid)) children.emplace(stat->ppid, pid);
    std::vector<int> tree{root_pid};
    std::set<int> seen{root_pid};
    // The vector is both the result and the queue of a breadth-first walk: if 10 started 11 and
    // 12, and 11 started 13, it grows to 10, 11, 12, 13. An index is used because push_back may
    // move the elements. The seen set keeps the walk finite even if pids reused during the scan
    // make the links form a loop.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [lo, hi] = children.equal_range(tree[i]);
        for (auto it = lo; it != hi; ++it)
            if (seen.insert(it->second).second) tree.push_back(it->second);
    }
    return tree;
}

int terminate_process_tree(int root_pid) { return signal_tree(root_pid, SIGTERM); }
int kill_process_tree(int root_pid) { return signal_tree(root_pid, SIGKILL); }

bool wait_process_gone(int pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Our own children are reaped by their watcher; their status says more than /proc can.
        try {
            // No value means a child that is still running as far as its watcher knows.
            // ProcessError means the pid was not started through spawn_process, so /proc alone
            // decides.
            if (child_exit_status(pid)) return true;
        } catch (const ProcessError&) {
        }
        // A zombie counts as gone, so for a child of ours this can return true just before its
        // watcher has stored the exit status.
        if (!process_alive(pid)) return true;
        // Checked after the tests above, so a zero timeout still looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Pipe::Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw ProcessError(std::string("无法创建管道：") + std::strerror(errno));
}

Pipe::~Pipe() {
    close_read();
    close_write();
}

void Pipe::close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // Forgetting the number makes a second close, or the destructor, do nothing; the system may
    // already have given that number to another file.
    fds_[0] = -1;
}

void Pipe::close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
}

// Leaves -1 behind, so the destructor skips this end and closing it becomes the caller's job.
int Pipe::release_read() { return std::exchange(fds_[0], -1); }
int Pipe::release_write() { return std::exchange(fds_[1], -1); }

std::vector<unsigned long> listening_socket_inodes(int port) {
    constexpr const char* LISTEN = "0A";
    std::vector<unsigned long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // A table that cannot be opened, such as tcp6 without IPv6, simply yields no lines.
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            // Address and port are hexadecimal, separated by a colon: "0100007F:1F90" has port
            // 1F90, which is 8080.
            auto colon = local.rfind(':');
            if (state != LISTEN || colon == std::string::npos) continue;
            unsigned value = 0;
            auto text = std::string_view(local).substr(colon + 1);
            if (std::from_chars(text.data(), text.data() + text.size(), value, 16).ec != std::errc() ||
                (port != 0 && static_cast<int>(value) != port))
                continue;
            inodes.push_back(inode);
        }
    }
    return inodes;
}

std::vector<int> socket_holders(unsigned long inode, const std::vector<int>& pids) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::vector<int> holders;
    for (int pid : pids) {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(folder.c_str());
        // The folder cannot be opened when the process has ended or its descriptors may not be
        // inspected; such a pid is left out without an error.
        if (!dir) continue;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[64];
            ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target);
            // readlink adds no terminating NUL, so the length comes from n. The wanted text is at
            // most 29 characters for a 64-bit inode, so a target cut off at 64 bytes cannot match
            // by mistake.
            if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
                holders.push_back(pid);
                // One match is enough; a process holding the socket under several descriptors is
                // added once per entry in pids.
                break;
            }
        }
        ::closedir(dir);
    }
    return holders;
}

}  // namespace qv
