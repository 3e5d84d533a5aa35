/*
 * Runs a small HTTP or HTTPS server for tests on a listener port. A background acceptor thread
 * takes each connection and hands it to a worker thread of its own. The worker optionally performs
 * the TLS server handshake, then reads requests and answers each with 200 "OK". Workers record
 * every request, plus the last handshake's version and client common name, in state guarded by one
 * mutex, which the getters copy out. The destructor stops acceptance, aborts sockets still on the
 * open list and joins every worker, so no thread outlives the shared state.
 */
#include "support/net/test_servers.h"

#include "net/ssl_socket.h"
#include "support/temp_dir.h"

#include <openssl/x509.h>

#include <stdexcept>

namespace eqir::test {

struct TTestHttpServer::TImpl {
    TTcpListener Listener;
    std::shared_ptr<TSSLContext> Context;
    TTLSCredentials Credentials;
    std::string ClientCAFolder;
    std::atomic<bool> Stop{false};
    mutable std::mutex Mutex;
    std::vector<TReceivedRequest> Requests;
    // Raw pointers to sockets owned by the worker lambdas; an entry lives only from accept until
    // its worker leaves, so the destructor can reach sockets still in use.
    std::vector<TSSLSocket*> Open;
    std::string LastClientName;
    std::string LastVersion;
    std::thread Acceptor;
    std::vector<std::thread> Workers;
};

namespace {

/// Reads one request; false at the end of the connection.
bool ReadRequest(TSSLSocket& socket, std::string& buffer, TReceivedRequest& request) {
    char chunk[65536];
    std::size_t end;
    // Reads until the header terminator appears; bytes received past it stay in `buffer` for the
    // body or the next request on the connection.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        int n = socket.Receive(chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    request.Head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    std::size_t length = 0;
    // Only this exact spelling is recognised; without it the body is empty. E.g. "Content-Length:
    // 5\r\n" gives stoul("5\r\n...") = 5, since stoul stops at the first non-digit.
    std::size_t at = request.Head.find("Content-Length: ");
    if (at != std::string::npos) {
        length = std::stoul(request.Head.substr(at + 16));
    }
    while (buffer.size() < length) {
        int n = socket.Receive(chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    request.Body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
}

std::string CommonName(X509* cert) {
    // Zero-filled so a certificate without a common name yields an empty string; longer names are
    // cut to the buffer.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    return name;
}

} // namespace

TTestHttpServer::TTestHttpServer(const TCertificateFiles* credentials,
                                 const std::string& clientCAFolder, int maxTLSVersion)
    : impl_(std::make_unique<TImpl>()) {
    if (credentials != nullptr) {
        impl_->Context = std::make_shared<TSSLContext>(SSLv23);
        // 0 leaves the context's maximum protocol version as it is.
        if (maxTLSVersion != 0) {
            SSL_CTX_set_max_proto_version(impl_->Context->Handle(), maxTLSVersion);
        }
        auto loaded = LoadPem(*credentials);
        impl_->Credentials.Certificate = loaded.Certificate;
        impl_->Credentials.Key = loaded.Key;
    }
    impl_->ClientCAFolder = clientCAFolder;
    port_ = impl_->Listener.Listen();
    impl_->Acceptor = std::thread([this] {
        while (!impl_->Stop) {
            auto socket = std::make_unique<TSSLSocket>();
            // A timeout only loops back to check Stop again.
            if (!impl_->Listener.Accept(*socket, std::chrono::seconds(60))) {
                continue;
            }
            // Counted before any handshake, so connections whose TLS setup fails are counted too.
            ++connections_;
            std::lock_guard lock(impl_->Mutex);
            // Registered under the mutex before the worker exists, so the destructor's abort loop
            // can see it from the start.
            impl_->Open.push_back(socket.get());
            impl_->Workers.emplace_back([this, s = std::move(socket)]() mutable {
                TSSLSocket& sock = *s;
                // Off the open list on every way out, before the socket is freed, so the
                // destructor never aborts a freed socket.
                struct TForget {
                    TImpl& Impl;
                    TSSLSocket& Socket;
                    ~TForget() {
                        std::lock_guard lock(Impl.Mutex);
                        std::erase(Impl.Open, &Socket);
                    }
                } forget{*impl_, sock};
                sock.Timeout = std::chrono::seconds(30);
                if (impl_->Context) {
                    TSSLConnectionSettings settings;
                    settings.Context = impl_->Context;
                    settings.Client = impl_->Credentials;
                    settings.CADir = impl_->ClientCAFolder;
                    // A non-empty CA folder makes the client certificate mandatory.
                    sock.RequireClientCertificate = !impl_->ClientCAFolder.empty();
                    sock.SetConnectionSettings(settings);
                    // A failed handshake ends the worker without reading; TForget still takes the
                    // socket off the open list.
                    if (sock.StartSSLServer() != 0) {
                        return;
                    }
                    std::lock_guard lock(impl_->Mutex);
                    impl_->LastVersion = sock.NegotiatedVersion();
                    auto peer = sock.PeerCertificate();
                    impl_->LastClientName = peer ? CommonName(peer.get()) : "";
                }
                std::string buffer;
                TReceivedRequest request;
                while (!impl_->Stop && ReadRequest(sock, buffer, request)) {
                    {
                        std::lock_guard lock(impl_->Mutex);
                        impl_->Requests.push_back(request);
                    }
                    // The connection closes unless CloseAfterAnswer is off and the head mentions
                    // "Keep-Alive" anywhere.
                    bool close =
                        CloseAfterAnswer || request.Head.find("Keep-Alive") == std::string::npos;
                    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                         "Content-Length: 2\r\n";
                    answer +=
                        close ? "Connection: close\r\n\r\nOK" : "Connection: keep-alive\r\n\r\nOK";
                    if (sock.Send(answer) < 0 || close) {
                        break;
                    }
                }
                sock.Close();
            });
        }
    });
}

TTestHttpServer::~TTestHttpServer() {
    impl_->Stop = true;
    impl_->Listener.Close();
    // Joining the acceptor first stops Workers from growing while it is iterated below.
    impl_->Acceptor.join();
    {
        std::lock_guard lock(impl_->Mutex);
        for (TSSLSocket* socket : impl_->Open) {
            // Done under the mutex, so no worker's TForget can remove its socket and let it be
            // freed during the loop.
            socket->Abort();
        }
    }
    for (auto& worker : impl_->Workers) {
        worker.join();
    }
}

std::vector<TReceivedRequest> TTestHttpServer::Requests() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->Requests;
}

std::string TTestHttpServer::LastClientName() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->LastClientName;
}

std::string TTestHttpServer::LastVersion() const {
    std::lock_guard lock(impl_->Mutex);
    return impl_->LastVersion;
}

} // namespace eqir::test
