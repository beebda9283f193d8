/*
 * Speaks the DevTools protocol over a WebSocket or a pair of pipes, turning an asynchronous
 * message stream into blocking calls. A call registers a pending entry under a fresh id, sends its
 * text and waits until dispatch finds the reply with that id, while messages without an id go to
 * subscribed handlers. The io_context is run by the I/O thread or by one waiting caller, which
 * takes it over and passes it on when it leaves. One mutex guards the pending calls, the
 * subscriptions and the closed state.
 */
#include "core/devtools/devtools_connection.h"

#include <boost/beast/core.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/devtools/devtools_io_thread.h"
#include "core/devtools/devtools_transport.h"
#include "platform/json_depth.h"

namespace qv {

namespace beast = boost::beast;
using Json = nlohmann::json;

namespace {

struct WsAddress {
    std::string host;
    std::string port;
    std::string path;
};

WsAddress parse_ws_url(const std::string& url) {
    const std::string scheme = "ws://";
    if (url.rfind(scheme, 0) != 0)
        throw DevToolsError(DevToolsError::Kind::Disconnected, "浏览器调试地址无效：" + url);
    auto rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    auto hostport = rest.substr(0, slash);
    WsAddress a;
    a.path = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos || hostport.empty())
        throw DevToolsError(DevToolsError::Kind::Disconnected, "浏览器调试地址无效：" + url);
    a.host = hostport.substr(0, colon);
    a.port = hostport.substr(colon + 1);
    return a;
}

// The reason a browser gave for refusing a command: its "message" text when it sent one, else the error value
// itself (kept short, so that an odd reply cannot flood a log line).
std::string error_text(const Json& error) {
    if (error.is_object()) {
        if (auto m = error.find("message"); m != error.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
            return m->get<std::string>();
    }
    std::string shown = error.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (shown.size() > 200) shown = shown.substr(0, 200) + "…";
    return "错误内容无法识别（" + shown + "）";
}

// A command as the browser reads it, written out directly so that the parameters are not first copied into a
// second tree only to be serialised.
std::string command_text(std::int64_t id, const std::string& method, const Json& params,
                         const std::string& session_id) {
    // The replace handler turns invalid UTF-8 into replacement characters, where the default one
    // would throw. The method and session id go through it too, which quotes and escapes them.
    auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":" + dump(method) + ",\"params\":";
    text += dump(params);
    if (!session_id.empty()) text += ",\"sessionId\":" + dump(session_id);
    text += '}';
    return text;
}

// Shared by the waiting call and the pending map, and filled in under the connection's mutex. Once
// done is set the outcome is final: later replies and failures leave it alone.
struct Pending {
    std::string session_id;
    std::string method;
    bool done = false;
    Json result;
    std::optional<DevToolsError> error;
};

struct Subscription {
    std::string method;
    std::string session_id;
    DevToolsConnection::EventHandler handler;
};

}  // namespace

struct DevToolsConnection::Impl final : DevToolsIoThread {
    std::int64_t next_id = 0;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    std::map<int, Subscription> subscriptions;
    int next_subscription = 0;
    std::set<std::string> gone_sessions;  // detached or crashed targets
    bool closed = false;
    std::string close_reason;

    // The caller must hold the mutex. Failed entries stay in the map, because the call that owns
    // an entry erases it on its way out.
    void fail_where(const std::function<bool(const Pending&)>& match, DevToolsError::Kind kind,
                    const std::string& message) {
        for (auto& [id, p] : pending)
            if (!p->done && match(*p)) {
                p->done = true;
                p->error = DevToolsError(kind, message + "（" + p->method + "）");
            }
        // Notifies even when no call matched, since wait_closed waits on the same condition.
        changed.notify_all();
    }

    // The first reason wins and closed is never reset. Setting the flag and failing the calls
    // under one lock leaves no gap: a call either sees closed when it registers, or is already in
    // the map and fails here.
    void mark_closed(const std::string& reason) {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        close_reason = reason;
        fail_where([](const Pending&) { return true; }, DevToolsError::Kind::Disconnected, reason);
    }

    // A detached session is gone for good; a crashed page fails what it was doing but can be loaded again.
    void session_gone(const std::string& session_id, const std::string& reason, bool for_good) {
        std::lock_guard lock(mutex);
        if (for_good) gone_sessions.insert(session_id);
        fail_where([&](const Pending& p) { return p.session_id == session_id; }, DevToolsError::Kind::Detached,
                   reason);
    }

    void on_lost(const std::string& reason) override { mark_closed(reason); }
    bool closed_locked() const override { return closed; }
    void on_message(const std::string& text) override { dispatch(text); }

    // Runs on whichever thread is running the io_context, which may be a caller inside call().
    void dispatch(const std::string& text) {
        // Nested past any real protocol message: dropped before the parser's recursion can overflow the stack.
        if (!json_depth_within(text)) return;
        // With exceptions off, bad JSON gives a discarded value, which is not an object and so is
        // dropped by the next check.
        auto msg = Json::parse(text, nullptr, false);
        if (!msg.is_object()) return;
        if (msg.contains("id")) {
            if (!msg["id"].is_number_integer()) return;
            std::lock_guard lock(mutex);
            auto it = pending.find(msg["id"].get<std::int64_t>());
            if (it == pending.end()) return;  // the caller gave up on it
            auto& p = *it->second;
            if (!p.done) {
                // Any "error" member fails the call, whatever its shape: only a reply without one is a success.
                if (auto e = msg.find("error"); e != msg.end()) {
                    p.error = DevToolsError(DevToolsError::Kind::Protocol,
                                            "浏览器拒绝了 " + p.method + "：" + error_text(*e));
                } else {
                    auto result = msg.find("result");
                    p.result = result != msg.end() ? std::move(*result) : Json::object();
                }
                p.done = true;
            }
            changed.notify_all();
            return;
        }
        auto method = msg.value("method", std::string());
        auto session = msg.value("sessionId", std::string());
        auto found = msg.find("params");
        auto params = found != msg.end() ? std::move(*found) : Json::object();
        // This event names the lost session in its params, whereas the Inspector events are sent
        // on the affected session itself and so use the message's own sessionId.
        if (method == "Target.detachedFromTarget")
            session_gone(params.value("sessionId", std::string()), "页面已经关闭", true);
        else if (method == "Inspector.targetCrashed")
            session_gone(session, "页面已经崩溃", false);
        else if (method == "Inspector.detached")
            session_gone(session, "页面调试会话已被断开", true);
        // Handlers are copied out and run without the mutex, so one may subscribe, unsubscribe or
        // post without deadlocking on it.
        std::vector<EventHandler> handlers;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, s] : subscriptions)
                if (s.method == method && s.session_id == session) handlers.push_back(s.handler);
        }
        for (auto& h : handlers) {
            try {
                h(params);
            } catch (...) {
                // A handler's fault must not stop the reader, or every later call would hang until its deadline.
            }
        }
    }
};

DevToolsConnection::DevToolsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevToolsConnection::~DevToolsConnection() {
    // The thread must not stay joinable after this, as destroying a joinable std::thread ends the
    // program.
    impl_->shutdown();
    if (impl_->io_thread.joinable()) impl_->io_thread.detach();  // only when destroyed on its own thread
}

std::shared_ptr<DevToolsConnection> DevToolsConnection::open(const std::string& ws_url,
                                                             std::chrono::milliseconds timeout) {
    auto address = parse_ws_url(ws_url);
    auto impl = std::make_unique<Impl>();
    auto* raw = impl.get();
    auto websocket = std::make_unique<WebSocketTransport>(raw->ioc);
    auto* ws = websocket.get();
    raw->transport = std::move(websocket);
    // The opening thread drives the connect and the handshake itself; the I/O thread starts once they are done.
    std::optional<beast::error_code> outcome;
    ws->async_connect(address.host, address.port, address.path, timeout,
                      [&outcome](beast::error_code ec) { outcome = ec; });
    // One second more than the transport is given, so that its own time-out error can arrive
    // first: with 10 s, this loop gives up after 11 s.
    auto give_up = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(1);
    while (!outcome && std::chrono::steady_clock::now() < give_up) raw->ioc.run_one_until(give_up);
    auto fail = [&](const std::string& why) {
        raw->shutdown();
        throw DevToolsError(DevToolsError::Kind::Disconnected, "无法连接浏览器调试接口 " + ws_url + "：" + why);
    };
    if (!outcome) fail("连接超时");
    if (*outcome) fail(outcome->message());
    raw->start_read();
    raw->start_thread();
    return std::shared_ptr<DevToolsConnection>(new DevToolsConnection(std::move(impl)));
}

// There is no handshake here, so success does not show that a browser is at the other end; the
// first call does.
std::shared_ptr<DevToolsConnection> DevToolsConnection::open_pipe(int read_fd, int write_fd) {
    auto impl = std::make_unique<Impl>();
    auto* raw = impl.get();
    raw->transport = std::make_unique<PipeTransport>(raw->ioc, read_fd, write_fd);
    raw->start_read();
    raw->start_thread();
    return std::shared_ptr<DevToolsConnection>(new DevToolsConnection(std::move(impl)));
}

// Blocks until the reply, a failure, the deadline or a cancellation. The caller either runs the
// io_context itself, or sleeps on the condition while another thread runs it, and it can switch
// between the two while waiting.
Json DevToolsConnection::call(const std::string& method, const Json& params, const std::string& session_id,
                              std::chrono::milliseconds timeout, const CancellationToken* cancel) {
    using Kind = DevToolsError::Kind;
    if (cancel && cancel->cancelled()) throw DevToolsError(Kind::Cancelled, "操作已取消（" + method + "）");
    auto p = std::make_shared<Pending>();
    p->session_id = session_id;
    p->method = method;
    Impl& d = *impl_;
    std::int64_t id;
    bool drives = false;  // this caller runs the io_context until its reply is in
    {
        std::lock_guard lock(d.mutex);
        if (d.closed) throw DevToolsError(Kind::Disconnected, d.close_reason + "（" + method + "）");
        if (!session_id.empty() && d.gone_sessions.count(session_id))
            throw DevToolsError(Kind::Detached, "页面已经关闭（" + method + "）");
        id = ++d.next_id;
        // Registered before anything is sent, so that the reply cannot arrive ahead of its entry.
        d.pending[id] = p;
        if (d.callers_drive) {
            ++d.drivers_waiting;
            // One caller at most drives at a time; the others wait, and may take over later in the
            // loop.
            if (!d.driving && !d.stopping) {
                d.driving = drives = true;
                d.unwatch_transport();
            }
        }
    }
    // Declared before the guard below so that it is destroyed after it: the guard's clean-up runs
    // with the mutex held, and the mutex is released last.
    std::unique_lock lock(d.mutex, std::defer_lock);
    bool drained = false;
    // Every way out (reply, failure, timeout, cancellation) forgets the call and passes the io_context on.
    struct Leave {
        Impl& d;
        std::unique_lock<std::mutex>& lock;
        std::int64_t id;
        bool& drives;
        bool& drained;
        ~Leave() {
            // The mutex is held when the wait loop throws, but not when sending throws or after
            // the final poll.
            if (!lock.owns_lock()) lock.lock();
            d.pending.erase(id);
            if (d.callers_drive) --d.drivers_waiting;
            if (drives) {
                d.driving = false;
                // What became ready meanwhile (an event read along with the reply) must not wait for new bytes.
                if (!drained) d.wake_io_thread();
                d.watch_transport();
            }
            if (d.callers_drive && !d.driving) d.hand_over();
        }
    } leave{d, lock, id, drives, drained};

    // Null params go out as {}. Both choices are existing objects, so large params are not copied.
    static const Json no_params = Json::object();
    auto text = command_text(id, method, params.is_null() ? no_params : params, session_id);
    if (drives)
        d.send(std::move(text));
    else
        d.enqueue(std::move(text));

    // The timeout counts from here, after the text has been handed over.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    lock.lock();
    // done is tested before the deadline, so a reply that came in during the last slice still
    // counts.
    while (!p->done) {
        auto now = std::chrono::steady_clock::now();
        if (cancel && cancel->cancelled()) throw DevToolsError(Kind::Cancelled, "操作已取消（" + method + "）");
        if (now >= deadline) {
            auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(timeout).count();
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.1f", seconds);
            throw DevToolsError(Kind::Timeout, std::string("浏览器没有在 ") + buf + " 秒内响应（" + method + "）");
        }
        // Short slices only so that a cancellation is seen promptly; replies end the wait at once.
        const auto slice_end = std::min(deadline, now + std::chrono::milliseconds(25));
        // The earlier driver has left with its own reply, so this waiting caller takes the
        // io_context over instead of leaving it to the I/O thread. The guard sees the change
        // because it refers to drives.
        if (!drives && d.callers_drive && !d.driving && !d.stopping) {
            d.driving = drives = true;
            d.unwatch_transport();
        }
        // A stopped io_context returns from run_one_until at once, so driving on would spin until
        // the deadline.
        if (drives && (d.stopping || d.ioc.stopped())) {
            // The I/O thread finishes the shutdown's work; the call ends when the connection is marked closed.
            d.driving = drives = false;
            d.give_back();
        }
        if (drives) {
            // Dispatch locks this same mutex from inside run_one_until, so holding it here would
            // deadlock.
            lock.unlock();
            d.ioc.run_one_until(slice_end);
            lock.lock();
            continue;
        }
        d.changed.wait_until(lock, slice_end);
    }
    // Runs whatever is already ready, such as events that came with the reply, without waiting for
    // more. The guard then need not wake the I/O thread for it.
    if (drives) {
        lock.unlock();
        d.ioc.poll();
        drained = true;
    }
    // Reading the entry without the mutex is sound here, because nothing writes to it once done is
    // set.
    if (p->error) throw *p->error;
    return std::move(p->result);
}

// Sends without waiting. No pending entry is made, so dispatch drops the reply, even an error, and
// on a closed connection nothing is sent.
void DevToolsConnection::post(const std::string& method, const Json& params, const std::string& session_id) {
    std::int64_t id;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return;
        // Drawn from the same counter as calls, so the reply cannot be taken for that of a waiting
        // call.
        id = ++impl_->next_id;
    }
    impl_->enqueue(command_text(id, method, params, session_id));
}

// The session must match exactly: an empty session_id receives just the events that carry no
// session. Handlers run in the middle of reading, so a slow one delays replies to waiting calls.
int DevToolsConnection::subscribe(const std::string& method, const std::string& session_id, EventHandler handler) {
    std::lock_guard lock(impl_->mutex);
    int id = ++impl_->next_subscription;
    impl_->subscriptions[id] = {method, session_id, std::move(handler)};
    return id;
}

// A handler that dispatch has already copied may still run after this returns, so what it uses
// must outlive that.
void DevToolsConnection::unsubscribe(int id) {
    std::lock_guard lock(impl_->mutex);
    impl_->subscriptions.erase(id);
}

void DevToolsConnection::close() { impl_->shutdown(); }

bool DevToolsConnection::is_closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

// Returns true as soon as the connection is marked closed, or false if the timeout passes first.
bool DevToolsConnection::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed; });
}

}  // namespace qv
