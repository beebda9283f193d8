#include "core/devtools/devtools_io_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;

DevToolsIoThread::DevToolsIoThread()
    : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), watch_fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

DevToolsIoThread::~DevToolsIoThread() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (watch_fd_ >= 0) ::close(watch_fd_);
}

void DevToolsIoThread::start_read() {
    transport->async_read([this](beast::error_code ec, std::string text) {
        if (ec) {
            on_lost("浏览器连接已断开：" + ec.message());
            return;
        }
        try {
            on_message(text);
        } catch (const std::exception&) {
            // A malformed message is dropped: an exception here would end the I/O thread and the process.
        }
        start_read();
    });
}

void DevToolsIoThread::start_thread() {
    callers_drive = transport->any_thread_may_drive();
    epoll_event wake{EPOLLIN, {}};
    wake.data.fd = wake_fd_;
    ::epoll_ctl(watch_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
    in_fd_ = transport->read_descriptor();
    out_fd_ = transport->write_descriptor() == in_fd_ ? -1 : transport->write_descriptor();
    io_thread = std::thread([this] {
        // A browser gone from the far end of a pipe turns our next write into SIGPIPE, which would end the
        // whole process. Blocked on this thread (the only one that writes to a pipe), the write fails with
        // EPIPE and the connection closes like any other lost peer.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        io_loop();
    });
}

void DevToolsIoThread::io_loop() {
    std::unique_lock lock(mutex);
    bool work = true;  // ready handlers may be waiting
    while (true) {
        io_turn_.wait(lock, [this] { return !driving; });
        if (stopping) {
            driving = true;
            lock.unlock();
            ioc.run();  // until the transport's last operation has ended
            lock.lock();
            driving = false;
            changed.notify_all();
            return;
        }
        if (work) {
            work = false;
            driving = true;
            lock.unlock();
            ioc.poll();
            lock.lock();
            driving = false;
            if (drivers_waiting > 0) changed.notify_all();
            continue;
        }
        watch_transport();
        lock.unlock();
        epoll_event events[3];
        const int n = ::epoll_wait(watch_fd_, events, 3, -1);
        lock.lock();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == wake_fd_) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
                work = true;
            } else if (!driving) {
                work = true;  // else the driving caller reads it
            }
        }
    }
}

void DevToolsIoThread::watch_transport() {
    // A lost peer leaves its descriptor readable for ever; nothing more will be read from it.
    const bool live = !closed_locked() && !stopping;
    const std::uint32_t in = EPOLLIN, out = EPOLLOUT;
    set_watch(in_fd_, in_watch_, live ? in | (out_fd_ < 0 && writing_ ? out : 0) : 0);
    set_watch(out_fd_, out_watch_, live && writing_ ? out : 0);
}

void DevToolsIoThread::unwatch_transport() {
    set_watch(in_fd_, in_watch_, 0);
    set_watch(out_fd_, out_watch_, 0);
}

// A descriptor not watched leaves the set: epoll reports hang-ups and errors even for no events asked.
void DevToolsIoThread::set_watch(int fd, std::uint32_t& current, std::uint32_t wanted) {
    if (fd < 0 || current == wanted) return;
    epoll_event ev{wanted, {}};
    ev.data.fd = fd;
    ::epoll_ctl(watch_fd_, wanted == 0 ? EPOLL_CTL_DEL : current == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    current = wanted;
}

void DevToolsIoThread::wake_io_thread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void DevToolsIoThread::hand_over() {
    if (drivers_waiting > 0 && !stopping)
        changed.notify_all();
    else
        io_turn_.notify_one();
}

void DevToolsIoThread::send(std::string message) {
    out_queue_.push_back(std::move(message));
    if (!writing_) write_next();
}

void DevToolsIoThread::enqueue(std::string message) {
    if (ioc.get_executor().running_in_this_thread()) {
        send(std::move(message));
        return;
    }
    asio::post(ioc, [this, message = std::move(message)]() mutable { send(std::move(message)); });
    wake_io_thread();
}

void DevToolsIoThread::write_next() {
    writing_ = true;
    transport->async_write(out_queue_.front(), [this](beast::error_code ec) {
        out_queue_.pop_front();
        if (ec) {
            on_lost("浏览器连接已断开：" + ec.message());
            writing_ = false;
            return;
        }
        if (out_queue_.empty())
            writing_ = false;
        else
            write_next();
    });
}

void DevToolsIoThread::shutdown() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        io_turn_.notify_one();
    }
    wake_io_thread();
    asio::post(ioc, [this] {
        if (transport) transport->close();
    });
    guard_.reset();
    if (io_thread.joinable() && io_thread.get_id() != std::this_thread::get_id())
        io_thread.join();
    else if (!io_thread.joinable())
        ioc.run();  // a connection that never got its I/O thread: end the connect in progress here
    on_lost("浏览器连接已关闭");
}

}  // namespace qv
