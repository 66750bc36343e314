// Trust anchors for the sinks' TLS. See sink_tls.hpp.
#include "core/events/sink_tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

namespace orvane::events {
namespace {

std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Every certificate section of the PEM file at `path`, re-encoded; other
// sections are passed over. `fail` words a failure for the caller.
template <class Fail>
std::expected<std::string, std::string> read_certificates(const std::string& path, Fail fail) {
  ERR_clear_error();
  errno = 0;
  std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    const int saved = errno;
    ERR_clear_error();
    return std::unexpected(fail(saved != 0 ? std::string(std::strerror(saved)) : openssl_error()));
  }
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  size_t count = 0;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;  // the end of the file
      }
      return std::unexpected(fail(openssl_error()));
    }
    const std::string label = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = label == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
      OPENSSL_free(data);
      if (cert == nullptr) return std::unexpected(fail(openssl_error()));
      const int ok = PEM_write_bio_X509(out.get(), cert);
      X509_free(cert);
      if (ok != 1) return std::unexpected(fail(openssl_error()));
      ++count;
    } else {
      OPENSSL_free(data);
    }
  }
  if (count == 0) return std::string();
  char* mem = nullptr;
  const long n = BIO_get_mem_data(out.get(), &mem);
  return std::string(mem, static_cast<size_t>(n));
}

}  // namespace

std::expected<std::shared_ptr<const SinkTls>, std::string> sink_tls_config(const std::optional<std::string>& ca_file) {
  auto tls = std::make_shared<SinkTls>();
  if (ca_file) {
    auto pem =
        read_certificates(*ca_file, [&](std::string why) { return fmt::format("ca_file '{}': {}", *ca_file, why); });
    if (!pem) return std::unexpected(pem.error());
    if (pem->empty()) return std::unexpected(fmt::format("ca_file '{}' holds no certificates", *ca_file));
    tls->anchors_pem = std::move(*pem);
    tls->from_ca_file = true;
    return tls;
  }
  const std::string system = X509_get_default_cert_file();
  auto pem = read_certificates(system, [](std::string why) { return "TLS could not be configured: " + why; });
  if (!pem) return std::unexpected(pem.error());
  if (pem->empty()) return std::unexpected("TLS could not be configured: the system trust store holds no certificates");
  tls->anchors_pem = std::move(*pem);
  return tls;
}

}  // namespace orvane::events
