#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace qv {
namespace {

int spawn_sh(const std::string& script, SpawnOptions options = {}) {
    options.args = {"-c", script, "sh"};
    return spawn_process("/bin/sh", options);
}

TEST(Process, ArgumentsReachTheChildUnchangedAndAreListed) {
    // Blanks, quotes and shell syntax must arrive as they are: nothing goes through a shell.
    SpawnOptions options;
    options.args = {"-c", "sleep 1000; :", "sh", "a b", "$(touch nope)", "\"q\""};
    int pid = spawn_process("/bin/sh", options);
    // The spawn returns while the kernel may still be laying out the new program's arguments.
    auto info = read_process(pid);
    for (int i = 0; i < 200 && info && info->cmdline.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        info = read_process(pid);
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ppid, getpid());
    std::vector<std::string> want{"/bin/sh", "-c", "sleep 1000; :", "sh", "a b", "$(touch nope)", "\"q\""};
    EXPECT_EQ(info->cmdline, want);
    auto all = list_processes();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pid == pid; }));

    EXPECT_FALSE(wait_child(pid, 100ms));  // still running: the wait expires
    auto tree = process_tree(pid);  // the shell and its sleep
    EXPECT_TRUE(terminate_process(pid));
    EXPECT_EQ(wait_child(pid, 5s), -SIGTERM);
    for (std::size_t i = 1; i < tree.size(); ++i) kill_process(tree[i]);  // the orphaned sleep, never the reaped pid
    // Reaped by the watcher: no zombie left behind.
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(read_process(pid));
    EXPECT_FALSE(terminate_process(pid));
}

// A child that asked for a signal on its parent's death (as workers do) is tied by the kernel to the thread that
// started it: starting it from a thread that then ends must not stop it while this process runs.
TEST(Process, ParentDeathSignalFollowsTheProcessNotTheStartingThread) {
    int pid = 0;
    std::thread starter([&] {
        pid = spawn_process("/usr/bin/setpriv", {.args = {"--pdeathsig", "TERM", "--", "sleep", "30"}});
        // The death signal is armed once setpriv has become sleep; end the thread only after that.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto info = read_process(pid);
            if (info && !info->cmdline.empty() && info->cmdline[0] == "sleep") break;
            std::this_thread::sleep_for(10ms);
        }
    });
    starter.join();
    EXPECT_EQ(wait_child(pid, 1500ms), std::nullopt) << "the child was stopped when the starting thread ended";
    kill_process(pid);
    EXPECT_EQ(wait_child(pid, 5s), -SIGKILL);
}

TEST(Process, ExitCodesAndMissingPrograms) {
    EXPECT_EQ(wait_child(spawn_sh("exit 7"), 5s), 7);
    int pid = spawn_sh("exec sleep 100");
    EXPECT_TRUE(kill_process(pid));
    EXPECT_EQ(wait_child(pid, 5s), -SIGKILL);
    EXPECT_THROW(spawn_process("/nonexistent/program"), ProcessError);
    EXPECT_THROW(wait_child(1, 0ms), ProcessError);  // not ours
    EXPECT_FALSE(terminate_process(0));              // never a whole process group
    EXPECT_FALSE(terminate_process(-1));
}

TEST(Process, TreeIsEndedWithItsDescendants) {
    int root = spawn_sh("sleep 1000 & sleep 1000 & wait");
    std::vector<int> tree;
    for (int i = 0; i < 100 && tree.size() < 3; ++i) {
        std::this_thread::sleep_for(20ms);
        tree = process_tree(root);
    }
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree.front(), root);
    EXPECT_EQ(terminate_process_tree(root), 3);
    for (int pid : tree) EXPECT_TRUE(wait_process_gone(pid, 5s)) << pid;
    EXPECT_TRUE(process_tree(root).empty());
}

TEST(Process, ListingSurvivesProcessesThatEndWhileBeingRead) {
    // A process that exits between the open and the read of its /proc files must simply be left out.
    std::atomic<bool> done{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t)
        churn.emplace_back([&] {
            SpawnOptions o;
            o.args = {"0.002"};
            while (!done) wait_child(spawn_process("/bin/sleep", o), 5s);
        });
    for (int i = 0; i < 300; ++i) {
        EXPECT_NO_THROW(list_processes());
        EXPECT_NO_THROW(process_tree(getpid()));
    }
    done = true;
    for (auto& t : churn) t.join();
}

TEST(Process, InheritedDescriptorsOnlyAndWorkingDirectory) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    int unrelated[2];
    ASSERT_EQ(pipe(unrelated), 0);  // not close-on-exec, yet must not reach the child
    SpawnOptions options;
    options.inherit_fds = {{fds[1], 3}};
    options.working_dir = "/tmp";
    int pid = spawn_sh("pwd >&3; [ -e /proc/self/fd/" + std::to_string(unrelated[1]) + " ] && echo leaked >&3; exit 0",
                       options);
    close(fds[1]);
    EXPECT_EQ(wait_child(pid, 5s), 0);
    char buf[256] = {};
    auto n = read(fds[0], buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "/tmp\n");
    close(fds[0]);
    close(unrelated[0]);
    close(unrelated[1]);
}

// Each descriptor is handed over as the number of the other (the child's dup2 calls run one after another, so a
// naive order would give the child the same pipe end twice).
TEST(Process, DescriptorsHandedOverInCrossedNumbers) {
    Pipe to_child, from_child;
    const int child_reads = from_child.write_end();  // the child reads its input under this number ...
    const int child_writes = to_child.read_end();    // ... and writes its output under this one
    SpawnOptions options;
    options.inherit_fds = {{to_child.read_end(), child_reads}, {from_child.write_end(), child_writes}};
    int pid = spawn_sh("exec cat <&" + std::to_string(child_reads) + " >&" + std::to_string(child_writes), options);
    to_child.close_read();
    from_child.close_write();
    ASSERT_EQ(write(to_child.write_end(), "ping", 4), 4);
    to_child.close_write();
    EXPECT_EQ(wait_child(pid, 5s), 0);
    char buf[16] = {};
    auto n = read(from_child.read_end(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ping");
}

TEST(Process, WaitForAForeignProcessToGo) {
    EXPECT_TRUE(wait_process_gone(0x3ffffff0, 0ms));
    int pid = spawn_sh("sleep 0.2");
    EXPECT_FALSE(wait_process_gone(pid, 10ms));
    EXPECT_TRUE(wait_process_gone(pid, 5s));
}

}  // namespace
}  // namespace qv
