// Starting programs without a shell, and reaping them. Each child gets a small watcher thread blocked in
// waitpid for that one pid: no SIGCHLD handler (which would fight with other libraries), no waitpid(-1)
// (which would steal other owners' children), and a browser that outlives its caller is still reaped.
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace qv {
namespace {

struct ChildTable {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, std::optional<int>> status;  // pid -> exit status once reaped
};

ChildTable& children() {
    static auto* table = new ChildTable;  // never destroyed: watcher threads may outlive static destruction
    return *table;
}

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return -1;
}

void watch_child(int pid) {
    int raw = 0;
    int rc;
    do {
        rc = ::waitpid(pid, &raw, 0);
    } while (rc < 0 && errno == EINTR);
    auto& table = children();
    {
        std::lock_guard lock(table.mutex);
        table.status[pid] = rc == pid ? decode_status(raw) : -1;
    }
    table.changed.notify_all();
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }
    void check(int rc, const char* what) {
        if (rc != 0) throw ProcessError(std::string("无法准备子进程（") + what + "）：" + std::strerror(rc));
    }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Every child is started from this one thread, which lives as long as the process. A child's parent-death
// signal (PR_SET_PDEATHSIG, which workers set) fires when the *thread* that started it ends, not the process:
// a worker started from a short-lived thread would otherwise be stopped while the console still runs.
class Spawner {
public:
    static Spawner& instance() {
        static auto* spawner = new Spawner;  // never destroyed: its thread runs until the process ends
        return *spawner;
    }

    int run(std::function<int()> spawn) {
        // In a child forked without exec the thread does not exist; there the caller's thread is the only one.
        if (::getpid() != owner_) return spawn();
        std::packaged_task<int()> task(std::move(spawn));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        // No signal is ever delivered to this thread: it only starts processes.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        std::thread([this] { loop(); }).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void loop() {
        for (;;) {
            std::packaged_task<int()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<int()>> tasks_;
};

int spawn_on_this_thread(const std::filesystem::path& program, const SpawnOptions& options);

}  // namespace

int spawn_process(const std::filesystem::path& program, const SpawnOptions& options) {
    return Spawner::instance().run([&] { return spawn_on_this_thread(program, options); });
}

namespace {

int spawn_on_this_thread(const std::filesystem::path& program, const SpawnOptions& options) {
    FileActions actions;
    auto std_stream = [&](StdStream mode, int fd) {
        if (mode == StdStream::Null)
            actions.check(posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                                           0),
                          "/dev/null");
    };
    std_stream(options.stdin_mode, 0);
    std_stream(options.stdout_mode, 1);
    std_stream(options.stderr_mode, 2);
    int highest = 2;
    for (auto [from, to] : options.inherit_fds) highest = std::max(highest, to);
    // The child's dup2 calls run in order: a descriptor that is also another one's target (say 4 to 3 and 3 to
    // 4) would be overwritten before its own turn. Such a source is first copied above every target.
    std::vector<int> copies;
    struct CloseCopies {
        std::vector<int>& fds;
        ~CloseCopies() {
            for (int fd : fds) ::close(fd);
        }
    } close_copies{copies};
    for (auto [from, to] : options.inherit_fds) {
        int source = from;
        const bool overwritten = std::any_of(options.inherit_fds.begin(), options.inherit_fds.end(),
                                             [&](const auto& other) { return other.second == from && other.first != from; });
        if (overwritten) {
            source = ::fcntl(from, F_DUPFD_CLOEXEC, highest + 1);
            if (source < 0) throw ProcessError(std::string("无法准备子进程（dup）：") + std::strerror(errno));
            copies.push_back(source);
        }
        // dup2 onto the same number clears close-on-exec (glibc 2.29 and later).
        actions.check(posix_spawn_file_actions_adddup2(actions.get(), source, to), "dup2");
    }
    actions.check(posix_spawn_file_actions_addclosefrom_np(actions.get(), highest + 1), "closefrom");
    if (!options.working_dir.empty())
        actions.check(posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str()), "chdir");

    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(attr.get(), &empty);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(attr.get(), 0);
    }
    posix_spawnattr_setflags(attr.get(), flags);

    std::string path = program.string();
    std::vector<std::string> storage;
    storage.reserve(options.args.size() + 1);
    storage.push_back(path);
    storage.insert(storage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env = environ;
    if (options.environment) {
        env_storage = *options.environment;
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = 0;
    // The table lock is held across the spawn so that the watcher's entry exists before anyone can ask.
    auto& table = children();
    std::unique_lock lock(table.mutex);
    bool search = path.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), env)
                    : posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), env);
    if (rc != 0) throw ProcessError("无法启动程序 " + path + "：" + std::strerror(rc));
    table.status[pid] = std::nullopt;
    lock.unlock();
    std::thread(watch_child, pid).detach();
    return pid;
}

}  // namespace

std::optional<int> wait_child(int pid, std::chrono::milliseconds timeout) {
    auto& table = children();
    std::unique_lock lock(table.mutex);
    auto it = table.status.find(pid);
    if (it == table.status.end()) throw ProcessError("进程 " + std::to_string(pid) + " 不是本程序启动的。");
    table.changed.wait_for(lock, timeout, [&] { return table.status[pid].has_value(); });
    return table.status[pid];
}

std::optional<int> child_exit_status(int pid) { return wait_child(pid, std::chrono::milliseconds(0)); }

}  // namespace qv
