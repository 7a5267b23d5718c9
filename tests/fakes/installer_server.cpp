#include "fakes/installer_server.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "fakes/test_certificates.hpp"
#include "platform/handles.hpp"

namespace tarnwick::fakes {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct InstallerServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::filesystem::path ca_path;
  std::thread accept_thread;

  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::map<std::string, InstallerFile> files;
  std::vector<std::thread> connections;
  std::atomic<std::size_t> requests{0};

  // Waits `pause` unless the server stops meanwhile; false when stopping.
  bool wait(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex);
    return !stopped_cv.wait_for(lock, pause, [&] { return stopping; });
  }

  void serve_connection(tcp::socket socket) {
    try {
      ssl::stream<tcp::socket> stream(std::move(socket), tls);
      stream.handshake(ssl::stream_base::server);
      asio::streambuf buffer;
      asio::read_until(stream, buffer, "\r\n\r\n");
      std::istream in(&buffer);
      std::string method, target;
      in >> method >> target;
      ++requests;
      target = target.substr(0, target.find('?'));
      std::optional<InstallerFile> file;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto it = files.find(target); it != files.end()) file = it->second;
      }
      std::string head;
      if (!file) {
        head = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
        asio::write(stream, asio::buffer(head));
      } else {
        head = "HTTP/1.1 " + std::to_string(file->status) + " X\r\n" +
               "Content-Type: application/octet-stream\r\nConnection: close\r\n";
        if (file->send_length) head += "Content-Length: " + std::to_string(file->size) + "\r\n";
        if (!file->content_disposition.empty()) {
          head += "Content-Disposition: " + file->content_disposition + "\r\n";
        }
        head += "\r\n";
        asio::write(stream, asio::buffer(head));
        if (method != "HEAD") {
          std::int64_t sent = 0;
          std::string piece;
          while (sent < file->size) {
            if (sent > 0 && file->pause.count() > 0 && !wait(file->pause)) return;
            const std::int64_t n = std::min(file->piece_bytes, file->size - sent);
            piece.resize(static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) {
              piece[static_cast<std::size_t>(i)] = installer_byte(sent + i);
            }
            asio::write(stream, asio::buffer(piece));
            sent += n;
          }
        }
      }
      boost::system::error_code ec;
      stream.shutdown(ec);
    } catch (const std::exception&) {
      // The client went away; nothing to answer.
    }
  }

  void accept_loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
      if (ec) continue;
      platform::keep_from_children(socket.native_handle());
      connections.emplace_back(
          [this, s = std::move(socket)]() mutable { serve_connection(std::move(s)); });
    }
  }
};

InstallerServer::InstallerServer(int port) : impl_(std::make_shared<Impl>()) {
  const TestCertificates certs = make_test_certificates("127.0.0.1");
  impl_->tls.use_certificate_chain(asio::buffer(certs.cert_pem));
  impl_->tls.use_private_key(asio::buffer(certs.key_pem), ssl::context::pem);
  impl_->ca_path = write_temp_pem(certs.ca_pem, "installer-ca");
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  platform::keep_from_children(impl_->acceptor.native_handle());
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

InstallerServer::~InstallerServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped_cv.notify_all();
  boost::system::error_code ec;
  impl_->acceptor.cancel(ec);
  // A blocking accept is woken by a connection of our own.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               impl_->acceptor.local_endpoint(ec).port()),
                 ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
  std::filesystem::remove(impl_->ca_path, ec);
}

void InstallerServer::serve(const std::string& path, InstallerFile file) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->files[path] = std::move(file);
}

int InstallerServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string InstallerServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port());
}

std::filesystem::path InstallerServer::ca_file() const { return impl_->ca_path; }

std::size_t InstallerServer::request_count() const { return impl_->requests.load(); }

}  // namespace tarnwick::fakes
