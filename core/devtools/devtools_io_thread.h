#pragma once
// The DevTools connection's I/O side (internal to the DevTools client): the io_context, the transport, the queue of
// messages going out, and the I/O thread that reads between calls, writes what is posted from other threads and
// finishes the transport's work at shutdown. One thread at a time runs the io_context. A caller waiting for its
// reply runs it itself when the transport allows any thread to drive it: the request goes out and the reply comes
// in on the caller's own thread, with no wake-up of another thread in between. Between calls the I/O thread waits
// on the transport's descriptors without holding the io_context, so a caller never has to wait for it to step
// aside; when they stir (events, a stalled write) or work is posted from elsewhere, it runs what is ready. While a
// caller drives, the descriptors are taken off the I/O thread's watch so that the caller's reply does not wake it
// for nothing. At shutdown the I/O thread runs what is left.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/devtools/devtools_transport.h"

namespace qv {

class DevToolsIoThread {
public:
    DevToolsIoThread();
    virtual ~DevToolsIoThread();

    boost::asio::io_context ioc;
    // The transport and the write queue are touched only by the thread that runs the io_context at the time.
    std::unique_ptr<DevToolsTransport> transport;
    std::thread io_thread;

    // Guards the fields below and whatever the connection keeps beside them; `changed` wakes waiting callers.
    std::mutex mutex;
    std::condition_variable changed;
    bool callers_drive = false;
    bool driving = false;
    int drivers_waiting = 0;  // callers in call() that may drive
    bool stopping = false;

    // Starts the endless read of whole messages, each handed to on_message().
    void start_read();
    void start_thread();
    // With `mutex` held, by a thread that drives or has just driven (`writing` is the driver's).
    void watch_transport();
    void unwatch_transport();
    void wake_io_thread();
    // With `mutex` held and nobody driving: the next driver is a waiting caller, else the I/O thread.
    void hand_over();
    // With `mutex` held: a driving caller steps aside because the connection is shutting down.
    void give_back() { io_turn_.notify_one(); }
    // Only by the thread driving the io_context.
    void send(std::string message);
    // From any thread: the message goes out as soon as some thread drives the io_context.
    void enqueue(std::string message);
    // Closes the transport, lets the I/O thread finish its work and ends with on_lost("浏览器连接已关闭").
    void shutdown();

protected:
    // On the thread running the io_context, without `mutex`.
    virtual void on_message(const std::string& text) = 0;
    // The peer is gone (or the connection closed); takes `mutex` itself.
    virtual void on_lost(const std::string& reason) = 0;
    // With `mutex` held: whether the connection is already closed (a lost peer is not watched any more).
    virtual bool closed_locked() const = 0;

private:
    void io_loop();
    void set_watch(int fd, std::uint32_t& current, std::uint32_t wanted);
    void write_next();

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{ioc.get_executor()};
    std::deque<std::string> out_queue_;
    bool writing_ = false;
    std::condition_variable io_turn_;  // the io_context is free again (the I/O thread waits for it)
    int wake_fd_;                      // work posted from another thread
    int watch_fd_;                     // what the I/O thread sleeps on
    int in_fd_ = -1, out_fd_ = -1;     // the transport's, out_fd_ -1 when it is in_fd_
    std::uint32_t in_watch_ = 0, out_watch_ = 0;  // their events watched now, 0 when not in the set
};

}  // namespace qv
