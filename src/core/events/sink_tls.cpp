// Trust anchors for the sinks' TLS. See sink_tls.hpp.
#include "core/events/sink_tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace orvane::events {
namespace {

// Collects the CA certificates that a sink's TLS will trust into one PEM text. Either the given CA
// file is the sole source, or the certificates come from OpenSSL's default file followed by the
// hashed names in the directories an environment variable lists. Both paths use the same PEM
// reader, which decodes and re-encodes each certificate and lets its caller word the failures.
// OpenSSL reports errors through a per-thread queue, so the code empties it before reading and
// after taking a message from it. Ending up with no certificate at all is an error.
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
  // A stale entry in the queue could otherwise be taken for the outcome of this read.
  ERR_clear_error();
  errno = 0;
  std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    // Saved before the next OpenSSL call can change it. The system's text, such as "No such file
    // or directory", is preferred to OpenSSL's own.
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
      // PEM_read_bio fails at the end of the input too. Only "no start line" means that nothing
      // more follows; a section that is cut short or badly encoded gives another reason and fails
      // the whole file.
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
      // The decoder advances the pointer it is given, so it gets a copy and data still marks the
      // start of the buffer to free.
      const unsigned char* p = data;
      X509* cert = label == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
      OPENSSL_free(data);
      if (cert == nullptr) return std::unexpected(fail(openssl_error()));
      // Writes a plain CERTIFICATE section whatever the input label was, which leaves out the
      // extra trust settings a TRUSTED CERTIFICATE can carry.
      const int ok = PEM_write_bio_X509(out.get(), cert);
      X509_free(cert);
      if (ok != 1) return std::unexpected(fail(openssl_error()));
      ++count;
    } else {
      OPENSSL_free(data);
    }
  }
  // A readable file without certificates is no error here; the callers decide whether that
  // matters.
  if (count == 0) return std::string();
  char* mem = nullptr;
  // The bytes belong to the memory BIO and have no terminating null, so they are copied by length
  // before it is freed.
  const long n = BIO_get_mem_data(out.get(), &mem);
  return std::string(mem, static_cast<size_t>(n));
}

// An environment variable's value; none when it is unset or empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The names OpenSSL looks a CA up by in a certificate directory: eight hex
// digits of the subject hash, '.', a sequence number.
bool is_hashed_name(std::string_view name) {
  // The test for 8 also turns away a name with no dot, since npos differs from 8. "5ed36f99.0"
  // passes; "5ed36f99.r0", the form used for revocation lists, fails on the 'r'.
  const size_t dot = name.find('.');
  if (dot != 8 || dot + 1 == name.size()) return false;
  for (size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  for (size_t i = dot + 1; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// The certificates of the hashed names in each directory of `dirs`, in name
// order; an unreadable directory or certificate is an error.
std::expected<std::string, std::string> read_hashed_dirs(std::string_view dirs) {
  std::string out;
  size_t start = 0;
  // For "/a:/b" the pieces start at 0 and 3, then start becomes 6, past the size of 5, and the
  // loop ends. Empty pieces, as in "/a::/b", are skipped.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    const std::string dir(dirs.substr(start, colon - start));
    start = colon + 1;
    if (dir.empty()) continue;
    auto fail = [&](std::string why) {
      return fmt::format("TLS could not be configured: {} '{}': {}", X509_get_default_cert_dir_env(), dir, why);
    };
    std::error_code ec;
    std::vector<std::string> names;
    // The error_code forms keep file system errors from being thrown; a failure in opening or
    // advancing ends the loop and is examined below.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_hashed_name(name)) names.push_back(name);
    }
    // A directory that does not exist adds nothing, as it does for OpenSSL.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return std::unexpected(fail(ec.message()));
    // Directory iteration has no defined order; sorting makes the resulting text, and which bad
    // file is reported first, repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      auto pem = read_certificates(path, [&](std::string why) { return fail(name + ": " + why); });
      if (!pem) return std::unexpected(pem.error());
      out += *pem;
    }
  }
  return out;
}

}  // namespace

std::expected<std::shared_ptr<const SinkTls>, std::string> sink_tls_config(const std::optional<std::string>& ca_file) {
  auto tls = std::make_shared<SinkTls>();
  // A given CA file replaces the system's trust: this branch returns before the environment is
  // read.
  if (ca_file) {
    auto pem =
        read_certificates(*ca_file, [&](std::string why) { return fmt::format("ca_file '{}': {}", *ca_file, why); });
    if (!pem) return std::unexpected(pem.error());
    if (pem->empty()) return std::unexpected(fmt::format("ca_file '{}' holds no certificates", *ca_file));
    tls->anchors_pem = std::move(*pem);
    tls->from_ca_file = true;
    return tls;
  }
  const std::optional<std::string> file_env = env_text(X509_get_default_cert_file_env());
  const std::string file = file_env.value_or(X509_get_default_cert_file());
  auto pem = read_certificates(file, [&](std::string why) {
    if (!file_env) return "TLS could not be configured: " + why;
    return fmt::format("TLS could not be configured: {} '{}': {}", X509_get_default_cert_file_env(), file, why);
  });
  if (!pem) return std::unexpected(pem.error());
  std::string anchors = std::move(*pem);
  // Directories are read only when the variable is set; OpenSSL's compiled-in directory is not
  // consulted.
  if (const std::optional<std::string> dirs = env_text(X509_get_default_cert_dir_env())) {
    auto more = read_hashed_dirs(*dirs);
    if (!more) return std::unexpected(more.error());
    anchors += *more;
  }
  // Checked after both sources are joined, so an empty file is acceptable when a directory
  // supplies certificates.
  if (anchors.empty())
    return std::unexpected("TLS could not be configured: the system trust store holds no certificates");
  tls->anchors_pem = std::move(anchors);
  return tls;
}

}  // namespace orvane::events
