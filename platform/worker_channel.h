#pragma once
// The transport between the console and its account worker processes. Nothing travels on the command
// line or in the environment (the job carries protected secrets and operator text):
//   fd 3 (console → worker): the job as one JSON line, then control words "stop", "pause", "resume";
//   fd 4 (worker → console): events as ordered JSON lines.
// Both are inherited ends of anonymous socket pairs, so no other local process can reach them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/signal_flag.h"

namespace qv {

inline constexpr int WORKER_CONTROL_FD = 3;
inline constexpr int WORKER_EVENT_FD = 4;

// ---- console side -------------------------------------------------------------------------------

struct WorkerChannelFds {
    int control_parent = -1;
    int control_child = -1;  // becomes WORKER_CONTROL_FD in the child
    int events_parent = -1;
    int events_child = -1;  // becomes WORKER_EVENT_FD in the child
};

// Two close-on-exec socket pairs. Throws std::runtime_error when the system refuses.
WorkerChannelFds make_worker_channels();
void close_fd(int& fd);

// Sends the job and then control words; failures (a worker already gone) are passed over.
class WorkerControlWriter {
public:
    explicit WorkerControlWriter(int fd) : fd_(fd) {}
    ~WorkerControlWriter() { close(); }
    WorkerControlWriter(const WorkerControlWriter&) = delete;
    WorkerControlWriter& operator=(const WorkerControlWriter&) = delete;

    // False when the job could not be handed over within the time.
    bool send_job(const nlohmann::ordered_json& job, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool send_word(std::string_view word);
    void close();

private:
    bool send_all(std::string_view bytes, std::chrono::milliseconds timeout);
    std::mutex mutex_;
    int fd_;
};

// Takes whatever event lines have arrived, never waiting.
class WorkerEventReader {
public:
    explicit WorkerEventReader(int fd);
    ~WorkerEventReader() { close(); }
    WorkerEventReader(const WorkerEventReader&) = delete;
    WorkerEventReader& operator=(const WorkerEventReader&) = delete;

    // Complete lines read so far, parsed, in order. Lines that are not JSON objects are dropped.
    std::vector<nlohmann::ordered_json> drain();
    // True once the worker's end is closed and every line has been drained.
    bool at_end() const { return eof_ && buffer_.empty(); }
    void close();
    int fd() const { return fd_; }

private:
    int fd_;
    bool eof_ = false;
    std::string buffer_;
};

// ---- worker side --------------------------------------------------------------------------------

// Reads the job line, then mirrors control words into the stop and pause flags on a thread of its own.
// A closed channel (the console is gone) counts as stop.
class WorkerControlReader {
public:
    explicit WorkerControlReader(int fd) : fd_(fd) {}
    ~WorkerControlReader();
    WorkerControlReader(const WorkerControlReader&) = delete;
    WorkerControlReader& operator=(const WorkerControlReader&) = delete;

    // Throws std::runtime_error when no complete, parsable job arrives in time.
    nlohmann::ordered_json read_job(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void start(SignalFlag& stop, SignalFlag& pause);

private:
    void apply(std::string_view word, SignalFlag& stop, SignalFlag& pause);
    int fd_;
    std::string buffer_;
    std::thread thread_;
};

// Takes events from any thread without ever blocking on the console: a feeder thread writes them out
// in the order they were put, however slowly the console reads.
class EventFeeder {
public:
    explicit EventFeeder(int fd);
    ~EventFeeder();
    EventFeeder(const EventFeeder&) = delete;
    EventFeeder& operator=(const EventFeeder&) = delete;

    void put(const nlohmann::ordered_json& event);
    // Writes out everything put so far, then closes the channel. Later puts are dropped.
    void close_and_flush();
    size_t pending() const;

private:
    void run();
    int fd_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool closing_ = false;
    std::thread thread_;
};

// The worker dies with the console: SIGTERM on the parent's death, and an immediate end when the parent
// is already gone. SIGTERM (from there or from the console's terminate) runs `cleanup` on a thread of its
// own, then ends the process by the signal, so the exit status still reads as terminated.
void watch_for_termination(int expected_parent_pid, std::function<void()> cleanup);
// Blocks for good once a termination is being handled, so that the process ends by the signal and only after
// the cleanup (a run that the cleanup stopped must not end the process first). Returns at once otherwise.
void hold_if_terminating();

}  // namespace qv
