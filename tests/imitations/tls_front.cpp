/*
 * Terminates TLS on a loopback port and relays the decrypted bytes to a plain TCP backend, and the
 * backend's bytes back. The first front in a process writes a self-signed certificate and key to a
 * temporary directory, and later fronts load the same files. Each accepted connection becomes a
 * Session that shakes hands, connects to the backend and then pumps both directions. The handlers
 * of one front run on its single io thread, so sessions need no locks.
 */
#include "tests/imitations/tls_front.h"

#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <utility>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace qv::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

void make_certificate(const fs::path& cert_path, const fs::path& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
    // Valid from an hour ago, which tolerates small clock differences, until 7 × 24 × 3600 =
    // 604800 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, so the certificate is self-signed and cert.pem can serve as its own
    // CA file.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after the other fields and the extensions are set, because the signature
    // covers them.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(cert_path.c_str(), "wb");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "wb");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// The certificate shared by every front of this process, so one CA file covers them all.
const fs::path& certificate_dir() {
    // A static local is initialised once even when threads race, so the files are written once.
    // The process id in the name keeps parallel test processes apart.
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("qv_tls_" + std::to_string(::getpid()));
        fs::create_directories(d);
        make_certificate(d / "cert.pem", d / "key.pem");
        // atexit takes a plain function pointer, so the lambda captures nothing and builds the
        // path again. The error_code overload keeps a failed removal from throwing during exit.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("qv_tls_" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    return dir;
}

// Kept alive only by the shared_ptr copies in its pending handlers: when both pumps have ended,
// the last copy goes and the session is destroyed.
struct Session : std::enable_shared_from_this<Session> {
    asio::ssl::stream<tcp::socket> tls;
    tcp::socket plain;
    std::array<char, 65536> down{};
    std::array<char, 65536> up{};
    bool closed = false;

    // plain takes its executor from tls, so tls must stay declared first.
    Session(tcp::socket s, asio::ssl::context& ctx) : tls(std::move(s), ctx), plain(tls.get_executor()) {}

    // Either pump may get here first. Closing both sockets makes the other direction's pending
    // operation fail, and its own call then returns at once.
    void close() {
        if (closed) return;
        closed = true;
        boost::system::error_code ignore;
        tls.lowest_layer().close(ignore);
        plain.close(ignore);
    }

    void start(int backend_port) {
        auto self = shared_from_this();
        tls.async_handshake(asio::ssl::stream_base::server, [self, backend_port](auto ec) {
            if (ec) return self->close();
            // The backend is contacted only after a successful handshake, so a client that rejects
            // the certificate causes no backend connection.
            self->plain.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend_port)},
                                      [self](auto ec2) {
                                          if (ec2) return self->close();
                                          self->pump_up();
                                          self->pump_down();
                                      });
        });
    }
    // Client to backend. The next read starts only after the whole write is done, because both use
    // the same buffer: a read of 300 bytes writes exactly those 300 before the buffer is filled
    // again.
    void pump_up() {
        auto self = shared_from_this();
        tls.async_read_some(asio::buffer(up), [self](auto ec, size_t n) {
            if (ec) return self->close();
            asio::async_write(self->plain, asio::buffer(self->up.data(), n), [self](auto ec2, size_t) {
                if (ec2) return self->close();
                self->pump_up();
            });
        });
    }
    // Backend to client, with its own buffer so that the two directions can overlap.
    void pump_down() {
        auto self = shared_from_this();
        plain.async_read_some(asio::buffer(down), [self](auto ec, size_t n) {
            if (ec) return self->close();
            asio::async_write(self->tls, asio::buffer(self->down.data(), n), [self](auto ec2, size_t) {
                if (ec2) return self->close();
                self->pump_down();
            });
        });
    }
};

}  // namespace

struct TlsFront::Impl {
    int backend_port;
    fs::path dir;
    asio::io_context io;
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    // Built on io, so io must stay declared before it and thereby outlive it.
    tcp::acceptor acceptor{io};
    std::thread thread;

    void accept() {
        acceptor.async_accept([this](auto ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<Session>(std::move(socket), ctx)->start(backend_port);
            // Each accept takes one connection, so it has to be armed again; after an error the
            // chain ends.
            accept();
        });
    }
};

TlsFront::TlsFront(int backend_port) : impl_(std::make_unique<Impl>()) {
    impl_->backend_port = backend_port;
    impl_->dir = certificate_dir();
    impl_->ctx.use_certificate_chain_file((impl_->dir / "cert.pem").string());
    impl_->ctx.use_private_key_file((impl_->dir / "key.pem").string(), asio::ssl::context::pem);
    // Port 0 lets the system choose; port() asks the acceptor for the result.
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(local.protocol());
    impl_->acceptor.bind(local);
    impl_->acceptor.listen();
    // Queued before the thread starts, since run() returns at once when there is no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsFront::~TlsFront() {
    // stop() makes run() return without waiting for open sessions; the join must finish before
    // impl_ is destroyed, as the thread uses it.
    impl_->io.stop();
    impl_->thread.join();
}

int TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TlsFront::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
}

fs::path TlsFront::ca_file() const { return impl_->dir / "cert.pem"; }

}  // namespace qv::testing
