/*
 * Moves newline-ended text between the console and a worker over two socket pairs: a job and then
 * control words one way, events the other. The console's writer sends under a time limit, and its
 * reader takes only what has arrived. In the worker, the job must be read before the control
 * thread starts, because both use one buffer: bytes that came in behind the job line stay there
 * for the thread. Events pass through a locked queue to a single feeder thread. The termination
 * watcher ties the worker's life to its parent.
 */
#include "platform/worker_channel.h"
#include "platform/json_depth.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qv {

namespace {
using Clock = std::chrono::steady_clock;

ssize_t send_some(int fd, const char* data, size_t size) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE could
    // end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    // A descriptor that is not a socket refuses send() with ENOTSOCK, so plain write() takes over.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
    return n;
}

bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is worked out afresh on each turn, so a signal interrupting poll does not
        // lengthen the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

std::string event_line(const nlohmann::ordered_json& event) {
    // Replace broken UTF-8 rather than lose the event: log text may carry any bytes a page returned.
    return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
}  // namespace

WorkerChannelFds make_worker_channels() {
    int control[2], events[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        throw std::runtime_error(std::string("无法创建工作进程控制通道：") + std::strerror(errno));
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, events) != 0) {
        // The close calls below may change errno, so the cause is kept first.
        int e = errno;
        ::close(control[0]);
        ::close(control[1]);
        throw std::runtime_error(std::string("无法创建工作进程事件通道：") + std::strerror(e));
    }
    // Each side only writes or only reads; shutting the other direction makes a mistake show at once.
    ::shutdown(control[0], SHUT_RD);
    ::shutdown(events[0], SHUT_WR);
    return {control[0], control[1], events[0], events[1]};
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // With -1 left behind, a second call does nothing; an explicit close followed by the
    // destructor relies on this.
    fd = -1;
}

// The socket may accept only part of the text, so the rest is offered again until one deadline
// covering the whole text passes. Callers hold mutex_, which keeps two lines from mixing.
bool WorkerControlWriter::send_all(std::string_view bytes, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        ssize_t n = send_some(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_fd(fd_, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The non-blocking mode set here stays on the descriptor, so later control words are bound by
// their time limit too.
bool WorkerControlWriter::send_job(const nlohmann::ordered_json& job, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);  // never hang the console on a worker that does not read
    return send_all(event_line(job), timeout);
}

bool WorkerControlWriter::send_word(std::string_view word) {
    std::lock_guard lock(mutex_);
    return send_all(std::string(word) + "\n", std::chrono::seconds(1));
}

void WorkerControlWriter::close() {
    std::lock_guard lock(mutex_);
    close_fd(fd_);
}

WorkerEventReader::WorkerEventReader(int fd) : fd_(fd) {
    // Without non-blocking mode, the read loop in drain() would wait for the worker once the
    // socket is empty.
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

std::vector<nlohmann::ordered_json> WorkerEventReader::drain() {
    std::vector<nlohmann::ordered_json> out;
    char chunk[65536];
    while (fd_ >= 0 && !eof_) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // Zero bytes means the worker closed its end; errors other than "nothing there yet" or an
        // interruption also count as the end.
        if (n == 0) eof_ = true;
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) eof_ = true;
        break;
    }
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
        // Nesting is checked before parsing, and a line that goes too deep is skipped like any
        // other unusable one.
        if (!json_depth_within(std::string_view(buffer_).substr(start, nl - start))) continue;
        auto doc = nlohmann::ordered_json::parse(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                                                 buffer_.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
        if (doc.is_object()) out.push_back(std::move(doc));
    }
    // Only whole lines are removed. After "{}\n{" start is 3, so the last "{" waits for the next
    // call to complete it.
    buffer_.erase(0, start);
    if (eof_ && !buffer_.empty()) buffer_.clear();  // a torn last line of a dead worker carries nothing usable
    return out;
}

void WorkerEventReader::close() { close_fd(fd_); }

WorkerControlReader::~WorkerControlReader() {
    // Shutting the socket down wakes the control thread from its blocking read so that join can
    // return. The descriptor is closed only after that, since the thread still uses it. The thread
    // sets the stop flag as it ends, so both flags must outlive this object.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close_fd(fd_);
}

nlohmann::ordered_json WorkerControlReader::read_job(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    char chunk[65536];
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            auto doc = json_depth_within(std::string_view(buffer_).substr(0, nl))
                           ? nlohmann::ordered_json::parse(buffer_.substr(0, nl), nullptr, false)
                           : nlohmann::ordered_json();
            buffer_.erase(0, nl + 1);
            // A parse failure gives a discarded value and a line nested too deeply gives null;
            // neither is an object, so both end here.
            if (!doc.is_object()) throw std::runtime_error("worker job is not a JSON object");
            return doc;
        }
        if (!wait_fd(fd_, POLLIN, deadline)) throw std::runtime_error("worker job did not arrive");
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("worker job channel closed");
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

void WorkerControlReader::apply(std::string_view word, SignalFlag& stop, SignalFlag& pause) {
    if (word == "stop") {
        // A stop also lifts a pause, and does so first, so the pause is already cleared when stop
        // gets set.
        pause.clear();
        stop.set();
    } else if (word == "pause") {
        pause.set();
    } else if (word == "resume") {
        pause.clear();
    }
}

void WorkerControlReader::start(SignalFlag& stop, SignalFlag& pause) {
    thread_ = std::thread([this, &stop, &pause] {
        char chunk[4096];
        for (;;) {
            size_t nl;
            // Buffered lines are handled before the first read, so a word that arrived together
            // with the job is not left waiting.
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                apply(std::string_view(buffer_).substr(0, nl), stop, pause);
                buffer_.erase(0, nl + 1);
            }
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        // The console closed its end or is gone: nobody can resume us any more.
        pause.clear();
        stop.set();
    });
}

EventFeeder::EventFeeder(int fd) : fd_(fd) {
    thread_ = std::thread([this] { run(); });
}

EventFeeder::~EventFeeder() { close_and_flush(); }

void EventFeeder::put(const nlohmann::ordered_json& event) {
    // Serialized before taking the lock, so a large event does not hold up other threads.
    std::string line = event_line(event);
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        lines_.push_back(std::move(line));
    }
    cv_.notify_one();
}

size_t EventFeeder::pending() const {
    std::lock_guard lock(mutex_);
    // Lines already taken into a batch are not counted, even if they are still being written.
    return lines_.size();
}

void EventFeeder::run() {
    bool broken = false;
    for (;;) {
        std::string batch;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return closing_ || !lines_.empty(); });
            // An empty queue here means closing, so the thread ends only after taking every queued
            // line.
            if (lines_.empty()) return;
            // Several lines per write keeps a flood cheap; order is kept since one thread writes.
            while (!lines_.empty() && batch.size() < 256 * 1024) {
                // The size is tested before adding, so lines of 200 KiB and 100 KiB go out as one
                // 300 KiB batch, and no line is split between batches.
                batch += lines_.front();
                lines_.pop_front();
            }
        }
        std::string_view rest = batch;
        while (!broken && !rest.empty()) {
            ssize_t n = send_some(fd_, rest.data(), rest.size());
            if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
            else if (n < 0 && errno == EINTR) continue;
            else broken = true;  // the console is gone; keep draining so puts stay cheap
        }
    }
}

// Joining waits for the queue to be written, for as long as the console takes to read it. A
// repeated call finds no thread to join and no descriptor to close.
void EventFeeder::close_and_flush() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    close_fd(fd_);
}

namespace {
std::atomic<bool> g_terminating{false};
}  // namespace

void hold_if_terminating() {
    while (g_terminating.load()) ::pause();
}

void watch_for_termination(int expected_parent_pid, std::function<void()> cleanup) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Blocked here, before any other thread exists, so that every later thread inherits the mask and
    // only the watcher below receives the signal.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, cleanup = std::move(cleanup)] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        // Set before the cleanup, so a thread that the cleanup releases already finds it in
        // hold_if_terminating().
        g_terminating = true;
        if (cleanup) cleanup();
        ::signal(SIGTERM, SIG_DFL);
        // The signal is blocked in this thread as well; it must be let through for raise() to end
        // the process.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(SIGTERM);
        _exit(128 + SIGTERM);
    }).detach();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl() sends no signal, but the changed parent id shows it.
    if (expected_parent_pid > 0 && ::getppid() != expected_parent_pid) _exit(1);
}

}  // namespace qv
