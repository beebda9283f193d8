/*
 * Carries NUL-terminated messages over two descriptors, one for each direction, and keeps bytes
 * that arrive beyond one message for the next read.
 */
#include "core/devtools/devtools_transport.h"

#include <unistd.h>

#include <array>

#include <boost/asio.hpp>

namespace qv {

namespace asio = boost::asio;

// A descriptor that assign() refuses is not owned by its stream, so it is closed here. The
// constructor does not throw for it; later operations on the unopened stream report the error.
PipeTransport::PipeTransport(asio::io_context& ioc, int read_fd, int write_fd) : in_(ioc), out_(ioc) {
    boost::system::error_code ec;
    in_.assign(read_fd, ec);
    if (ec) ::close(read_fd);
    out_.assign(write_fd, ec);
    if (ec) ::close(write_fd);
}

void PipeTransport::async_read(ReadHandler done) {
    // A peer that never sends the terminating NUL fills at most MAX_DEVTOOLS_MESSAGE before the read fails
    // (asio reports not_found), so a runaway message cannot take all memory.
    asio::async_read_until(in_, asio::dynamic_buffer(pending_, MAX_DEVTOOLS_MESSAGE + 1), '\0',
                           [this, done = std::move(done)](boost::system::error_code ec, std::size_t length) {
                               std::string message;
                               if (ec == asio::error::not_found) ec = asio::error::message_size;
                               if (!ec) {
                                   // `length` counts the NUL: with "{}", NUL and "{" pending it is
                                   // 3, so the message is "{}" and "{" stays for the next read.
                                   message = pending_.substr(0, length - 1);
                                   pending_.erase(0, length);
                               }
                               done(ec, std::move(message));
                           });
}

void PipeTransport::async_write(const std::string& message, WriteHandler done) {
    // Static because the write finishes after this function returns and the buffers only point at
    // their bytes.
    static const char END = '\0';
    std::array<asio::const_buffer, 2> parts{asio::buffer(message), asio::buffer(&END, 1)};
    asio::async_write(out_, parts, [done = std::move(done)](boost::system::error_code ec, std::size_t) { done(ec); });
}

void PipeTransport::close() {
    boost::system::error_code ec;
    in_.close(ec);
    out_.close(ec);
}

}  // namespace qv
