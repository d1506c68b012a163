/*
 * Makes a cluster's credentials, loads them, and runs TLS sessions between their holders.
 * makeCredentials writes a CURVE key pair and a self-signed certificate that names its public key;
 * ClusterCredentials::load reads the files back, checks that they fit together and keeps the
 * result in a State. TlsSession::handshake hands GnuTLS the credentials of that State, and the
 * callback verifyPeer accepts a peer only when its certificate is byte for byte one that tls.crt
 * lists. GnuTLS keeps just a pointer to the credentials, so the State must outlive each session
 * made with it.
 */
#include "node/credentials.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "keys/keys.h"
#include "node/socket.h"

namespace velmora::node {
namespace {

// A certificate list or a key is a few kilobytes; anything much larger is some other file.
constexpr std::size_t kLargestFile = 1 << 20;
// TLS 1.3 alone: no renegotiation, and a handshake of one round trip.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

struct CertificateFree {
  void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};
using Certificate = std::unique_ptr<gnutls_x509_crt_int, CertificateFree>;

struct KeyFree {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
using PrivateKey = std::unique_ptr<gnutls_x509_privkey_int, KeyFree>;

// Owns the memory that GnuTLS's export calls allocate, which must go back through gnutls_free. A
// copy would free it twice, so each one stays where it is declared.
struct Datum {
  gnutls_datum_t datum{nullptr, 0};
  ~Datum() { gnutls_free(datum.data); }
  std::string text() const {
    return std::string(reinterpret_cast<const char*>(datum.data), datum.size);
  }
};

std::string fileProblem(const std::filesystem::path& file, int error) {
  return file.string() + ": " + std::strerror(error);
}

struct FileText {
  std::string text;
  mode_t mode = 0;
};

CredentialsResult<FileText> readFile(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO in place of a credentials file must not hang the reader.
  Socket fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return CredentialsProblem{fileProblem(file, errno)};
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return CredentialsProblem{fileProblem(file, errno)};
  if (!S_ISREG(status.st_mode)) return CredentialsProblem{file.string() + ": not a regular file"};
  // The mode is the opened file's own, taken by fstat, so it belongs to the text even if the path
  // is replaced meanwhile.
  FileText contents{{}, status.st_mode};
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CredentialsProblem{fileProblem(file, errno)};
    if (n == 0) break;
    contents.text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block of up to 4096 bytes, so a file that grows while it is read is
    // stopped too; exactly 1048576 bytes still pass.
    if (contents.text.size() > kLargestFile) {
      return CredentialsProblem{file.string() + ": too large to be a cluster's credentials"};
    }
  }
  return contents;
}

gnutls_datum_t datumOf(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

std::string tlsProblem(const char* what, int rc) {
  return std::string(what) + ": " + gnutls_strerror(rc);
}

// Writes `contents` as the new file `path` with `mode`, whole or not at all, never over a file
// that exists.
std::optional<std::string> writeNewFile(const std::filesystem::path& path,
                                        const std::string& contents, mode_t mode) {
  // The scratch file lies in the destination's directory, so the rename stays within one file
  // system: for d/x it is d/.x.XXXXXX, the last six characters filled in by mkostemp.
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string scratch = path.parent_path() / name;
  Socket fd(::mkostemp(scratch.data(), O_CLOEXEC));
  if (!fd) return fileProblem(path, errno);
  auto fail = [&](int error) {
    ::unlink(scratch.c_str());
    return fileProblem(path, error);
  };
  // mkostemp makes the file 0600, so a secret is not open to others before this; fchmod sets
  // `mode` whatever the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // On disk before it gets its name, so that a crash does not leave the name with half the
  // contents.
  if (::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();
  if (::renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(errno);
  }
  return std::nullopt;
}

// Each certificate names the CURVE public key made with it, as this URI among its subject's
// alternative names, the key's 32 bytes in hexadecimal: the keys of the certificates tls.crt
// lists are the keys the nodes' peer endpoints take, so that a replacement rolled through the
// certificates rolls the CURVE keys with it.
constexpr std::string_view kCurveUri = "urn:velmora-node:curve:";
constexpr std::size_t kCurveKeyBytes = 32;

// Empty for text that is no key. The length is checked first, since zmq_z85_decode writes as many
// bytes as the text stands for and `bytes` holds 32.
std::string curveUri(const std::string& z85_key) {
  std::uint8_t bytes[kCurveKeyBytes];
  if (z85_key.size() != 40 || !zmq_z85_decode(bytes, z85_key.c_str())) return {};
  std::string uri(kCurveUri);
  for (const std::uint8_t byte : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    uri += hex;
  }
  return uri;
}

// The CURVE public key, in Z85, that `certificate` names; empty when it names none.
std::string curveKeyOf(gnutls_x509_crt_t certificate) {
  // Goes through the names by index until GnuTLS has no more. A name that is no URI, is too long
  // for the buffer or does not parse is passed over, not taken as an error.
  for (unsigned seq = 0;; ++seq) {
    char name[256];
    std::size_t size = sizeof name;
    unsigned type = 0;
    const int rc =
        gnutls_x509_crt_get_subject_alt_name2(certificate, seq, name, &size, &type, nullptr);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return {};
    if (rc < 0 || type != GNUTLS_SAN_URI) continue;
    const std::string_view uri(name, size);
    // 23 characters of prefix and 64 digits: a URI of any length but 87 is not one of curveUri's.
    if (!uri.starts_with(kCurveUri) || uri.size() != kCurveUri.size() + 2 * kCurveKeyBytes) {
      continue;
    }
    const std::string_view hex = uri.substr(kCurveUri.size());
    // Takes lower case alone, as curveUri writes it; -1 marks any other character. The digits "a7"
    // give 10 * 16 + 7 = 167.
    auto digit = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::uint8_t bytes[kCurveKeyBytes];
    bool read = true;
    for (std::size_t i = 0; i < kCurveKeyBytes && read; ++i) {
      const int high = digit(hex[2 * i]);
      const int low = digit(hex[2 * i + 1]);
      read = high >= 0 && low >= 0;
      bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    char key[41];
    if (read && zmq_z85_encode(key, bytes, kCurveKeyBytes)) return key;
  }
}

}  // namespace

// What load builds and the sessions use. It is filled before a ClusterCredentials gets it, and the
// accessors give out references into it, so those last only as long as the State.
struct ClusterCredentials::State {
  gnutls_certificate_credentials_t credentials = nullptr;
  // Every certificate that tls.crt lists, as DER: the certificates a peer may present.
  std::vector<std::string> accepted;
  std::string name;
  client::Certificate curve;
  // This node's CURVE public key, then those that the other certificates of tls.crt name.
  std::vector<std::string> curve_keys;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

namespace {

// What a handshake found of its peer, for the verifying callback.
struct PeerCheck {
  const ClusterCredentials::State* state = nullptr;
  // Empty unless verifyPeer turned the peer down; handshakeProblem puts it before GnuTLS's own
  // error.
  std::string refused;
};

// GnuTLS calls this during the handshake; 0 lets it go on and anything else ends it. Only the
// peer's own certificate, first in the chain, is compared, and no dates or names are looked at.
// That the peer also holds the certificate's key is proved by the handshake's signature.
int verifyPeer(gnutls_session_t session) {
  auto* check = static_cast<PeerCheck*>(gnutls_session_get_ptr(session));
  if (!check) return -1;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (!chain || count == 0) {
    check->refused = "it presented no certificate";
    return -1;
  }
  const std::string_view presented(reinterpret_cast<const char*>(chain[0].data), chain[0].size);
  for (const std::string& accepted : check->state->accepted) {
    if (presented == accepted) return 0;
  }
  check->refused = "it presented a certificate that is not this cluster's";
  return -1;
}

// The sentences begin with "it", the peer. After a refusal by verifyPeer GnuTLS reports only a
// general error, so the reason kept in `check` comes first.
std::string handshakeProblem(gnutls_session_t session, int rc, const PeerCheck& check) {
  if (!check.refused.empty()) return check.refused;
  switch (rc) {
    case GNUTLS_E_NO_CERTIFICATE_FOUND:
    case GNUTLS_E_CERTIFICATE_REQUIRED:
      return "it presented no certificate";
    case GNUTLS_E_UNEXPECTED_PACKET_LENGTH:
    case GNUTLS_E_UNSUPPORTED_VERSION_PACKET:
    case GNUTLS_E_UNEXPECTED_PACKET:
    case GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET:
      return "it speaks no TLS";
    case GNUTLS_E_PREMATURE_TERMINATION:
    case GNUTLS_E_PULL_ERROR:
    case GNUTLS_E_PUSH_ERROR:
      return "it closed the connection during the TLS handshake";
    case GNUTLS_E_FATAL_ALERT_RECEIVED:
      return std::string("it refused the TLS handshake (") +
             gnutls_alert_get_name(gnutls_alert_get(session)) +
             "): it holds other credentials, or none";
    default:
      return std::string("the TLS handshake failed: ") + gnutls_strerror(rc);
  }
}

}  // namespace

// All four names are looked at before a file is written. Then come the CURVE pair, the key and,
// last, the certificate; when a certificate step or one of the later writes fails, the files
// already written are removed.
CredentialsResult<MadeCredentials> makeCredentials(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return CredentialsProblem{directory.string() + ": " + error.message()};
  for (const std::string_view name : {kCertificateFile, kKeyFile, kCurveFile, kCurveSecretFile}) {
    struct stat status {};
    const std::filesystem::path file = directory / name;
    // lstat, so that a symbolic link counts as existing even when its target does not.
    if (::lstat(file.c_str(), &status) == 0) {
      return CredentialsProblem{file.string() +
                                ": exists, and credentials are never overwritten; make a new "
                                "cluster's in a directory of their own"};
    }
  }

  unsigned char random[8];
  if (const int rc = gnutls_rnd(GNUTLS_RND_NONCE, random, sizeof random); rc < 0) {
    return CredentialsProblem{tlsProblem("no random number", rc)};
  }
  // 8 bytes give 16 digits and a terminator; each snprintf overwrites the terminator of the one
  // before.
  char hex[2 * sizeof random + 1];
  for (std::size_t i = 0; i < sizeof random; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
  }
  MadeCredentials made{std::string("velmora-node cluster ") + hex};

  // The CURVE pair first, for the certificate to name its public key.
  const std::filesystem::path curve_file = directory / kCurveFile;
  keys::Result<keys::KeyFile> curve = keys::writeCertificatePair(curve_file, made.name);
  if (!curve) return CredentialsProblem{curve.failure().reason};
  auto removeCurve = [&] {
    ::unlink(curve_file.c_str());
    ::unlink(keys::secretPath(curve_file).c_str());
  };
  const std::string curve_uri = curveUri(curve->certificate.public_key);

  gnutls_x509_privkey_t raw_key = nullptr;
  gnutls_x509_privkey_init(&raw_key);
  PrivateKey key(raw_key);
  gnutls_x509_crt_t raw_certificate = nullptr;
  gnutls_x509_crt_init(&raw_certificate);
  Certificate certificate(raw_certificate);
  if (!key || !certificate) return CredentialsProblem{"out of memory"};
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive number
  // No expiry: a certificate is accepted for being the cluster's, byte for byte, and is replaced
  // by the administrator (a date would end a cluster that nobody touched).
  const time_t no_expiry = static_cast<time_t>(-1);
  // Each step runs only while `rc` shows no failure, so after the chain it holds the first error.
  int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  // Version 3 is the one that has extensions, which the alternative name, constraints, usage and
  // purposes below are.
  if (rc >= 0) rc = gnutls_x509_crt_set_version(certificate.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(certificate.get(), serial, sizeof serial);
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(certificate.get(), std::time(nullptr) - 60);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(certificate.get(), no_expiry);
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(certificate.get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                       made.name.data(), static_cast<unsigned>(made.name.size()));
  }
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_subject_alt_name(certificate.get(), GNUTLS_SAN_URI, curve_uri.data(),
                                              static_cast<unsigned>(curve_uri.size()),
                                              GNUTLS_FSAN_SET);
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_key(certificate.get(), key.get());
  if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(certificate.get(), 0, -1);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(certificate.get(), GNUTLS_KEY_DIGITAL_SIGNATURE);
  // Both purposes, since the one certificate is presented on the server's side of a session and on
  // the client's.
  if (rc >= 0)
    rc = gnutls_x509_crt_set_key_purpose_oid(certificate.get(), GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_key_purpose_oid(certificate.get(), GNUTLS_KP_TLS_WWW_CLIENT, 0);
  if (rc >= 0) {
    // Self-signed, and after every field is set, because the signature covers them all.
    rc = gnutls_x509_crt_sign2(certificate.get(), certificate.get(), key.get(), GNUTLS_DIG_SHA256,
                               0);
  }
  Datum certificate_pem;
  Datum key_pem;
  if (rc >= 0)
    rc = gnutls_x509_crt_export2(certificate.get(), GNUTLS_X509_FMT_PEM, &certificate_pem.datum);
  if (rc >= 0) {
    // Written without a password, as load reads it; the file's 0600 mode is what guards the key.
    rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr,
                                           GNUTLS_PKCS_PLAIN, &key_pem.datum);
  }
  if (rc < 0) {
    removeCurve();
    return CredentialsProblem{tlsProblem("cannot make the cluster's certificate", rc)};
  }

  const std::filesystem::path key_file = directory / kKeyFile;
  const std::filesystem::path certificate_file = directory / kCertificateFile;
  // The certificate goes last, so that it appears only once the files it goes with are in place.
  if (std::optional<std::string> why = writeNewFile(key_file, key_pem.text(), 0600)) {
    removeCurve();
    return CredentialsProblem{*why};
  }
  if (std::optional<std::string> why =
          writeNewFile(certificate_file, certificate_pem.text(), 0644)) {
    ::unlink(key_file.c_str());
    removeCurve();
    return CredentialsProblem{*why};
  }
  return made;
}

// A failure returns at once and the half-filled State goes with it, so what is returned has passed
// every check here. The order in tls.crt matters: the first certificate is this node's own, the
// rest are only accepted from peers.
CredentialsResult<ClusterCredentials> ClusterCredentials::load(
    const std::filesystem::path& directory) {
  const std::filesystem::path certificate_file = directory / kCertificateFile;
  const std::filesystem::path key_file = directory / kKeyFile;
  CredentialsResult<FileText> certificates = readFile(certificate_file);
  if (!certificates) return certificates.failure();
  CredentialsResult<FileText> key_text = readFile(key_file);
  if (!key_text) return key_text.failure();
  // Any bit for group or others is refused: 0640 & 077 is 040, while 0600 gives 0. The mask 07777
  // below drops the file type from the mode shown.
  if ((key_text->mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(key_text->mode & 07777));
    return CredentialsProblem{key_file.string() +
                              ": a secret key that group or others may use (mode " + mode +
                              "): allow only its owner, chmod 600 " + key_file.string()};
  }
  keys::Result<keys::KeyFile> curve = keys::loadSecretCertificate(directory / kCurveSecretFile);
  if (!curve) return CredentialsProblem{curve.failure().reason};

  auto state = std::make_shared<State>();
  state->curve = curve->certificate;
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  const gnutls_datum_t certificates_datum = datumOf(certificates->text);
  if (gnutls_x509_crt_list_import2(&list, &count, &certificates_datum, GNUTLS_X509_FMT_PEM, 0) <
          0 ||
      count == 0) {
    return CredentialsProblem{certificate_file.string() + ": holds no certificate in PEM"};
  }
  // Takes over the certificates one by one; gnutls_free then releases only the array that held
  // them.
  std::vector<Certificate> owned;
  for (unsigned i = 0; i < count; ++i) owned.emplace_back(list[i]);
  gnutls_free(list);
  for (const Certificate& certificate : owned) {
    // Written anew as DER, the form in which GnuTLS gives a peer's certificate, so line breaks or
    // notes in the PEM file make no difference to verifyPeer.
    Datum der;
    if (gnutls_x509_crt_export2(certificate.get(), GNUTLS_X509_FMT_DER, &der.datum) < 0) {
      return CredentialsProblem{certificate_file.string() + ": a certificate that cannot be read"};
    }
    state->accepted.push_back(der.text());
  }
  const std::string& own_curve = state->curve.public_key;
  // A certificate that names no key has nothing to compare; only a name that contradicts the
  // loaded pair is an error.
  if (const std::string named = curveKeyOf(owned[0].get()); !named.empty() && named != own_curve) {
    return CredentialsProblem{(directory / kCurveSecretFile).string() +
                              ": not the CURVE key pair made with the first certificate of " +
                              certificate_file.string() +
                              "; the files of one velmora-node credentials belong together"};
  }
  state->curve_keys.push_back(own_curve);
  // Keeps each key once, in the order of the file. If this node's key is A and the certificates
  // name A, B and B, the list becomes A, B.
  for (const Certificate& certificate : owned) {
    const std::string named = curveKeyOf(certificate.get());
    if (!named.empty() && std::find(state->curve_keys.begin(), state->curve_keys.end(), named) ==
                              state->curve_keys.end()) {
      state->curve_keys.push_back(named);
    }
  }
  char common_name[256];
  std::size_t name_size = sizeof common_name;
  if (gnutls_x509_crt_get_dn_by_oid(owned[0].get(), GNUTLS_OID_X520_COMMON_NAME, 0, 0, common_name,
                                    &name_size) >= 0) {
    state->name.assign(common_name, name_size);
  }

  gnutls_x509_privkey_t raw_key = nullptr;
  gnutls_x509_privkey_init(&raw_key);
  PrivateKey key(raw_key);
  const gnutls_datum_t key_datum = datumOf(key_text->text);
  if (!key || gnutls_x509_privkey_import2(key.get(), &key_datum, GNUTLS_X509_FMT_PEM, nullptr,
                                          GNUTLS_PKCS_PLAIN) < 0) {
    return CredentialsProblem{key_file.string() + ": holds no private key in PEM"};
  }
  if (gnutls_certificate_allocate_credentials(&state->credentials) < 0) {
    return CredentialsProblem{"out of memory"};
  }
  // Only the first certificate is presented. GnuTLS makes its own copies, so `owned` and `key` may
  // go when load returns.
  gnutls_x509_crt_t own = owned[0].get();
  if (const int rc = gnutls_certificate_set_x509_key(state->credentials, &own, 1, key.get());
      rc < 0) {
    if (rc == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
      return CredentialsProblem{key_file.string() + ": not the key of the first certificate of " +
                                certificate_file.string()};
    }
    return CredentialsProblem{tlsProblem(key_file.c_str(), rc)};
  }
  gnutls_certificate_set_verify_function(state->credentials, verifyPeer);
  return ClusterCredentials(std::move(state));
}

const std::string& ClusterCredentials::name() const { return state_->name; }

const client::Certificate& ClusterCredentials::curve() const { return state_->curve; }

const std::vector<std::string>& ClusterCredentials::curveKeys() const { return state_->curve_keys; }

// Frees the GnuTLS session alone; the descriptor under it is not closed.
struct TlsSession::Handle {
  gnutls_session_t session = nullptr;
  ~Handle() {
    if (session) gnutls_deinit(session);
  }
};

const ssize_t TlsSession::kAgain = GNUTLS_E_AGAIN;

TlsSession::TlsSession(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
TlsSession::TlsSession(TlsSession&& other) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&& other) noexcept = default;
TlsSession::~TlsSession() = default;

// Runs the handshake to its end or to `deadline`, which holds only for a non-blocking `fd`: a
// blocking one would wait inside GnuTLS. In TLS 1.3 the client is done before the server has
// judged its certificate, so a refusal may reach the client only in a later receive.
CredentialsResult<TlsSession> TlsSession::handshake(int fd, const ClusterCredentials& credentials,
                                                    Side side, Clock::time_point deadline) {
  auto handle = std::make_unique<Handle>();
  // No SIGPIPE when the peer has gone, and no tickets, so no session is resumed from one and the
  // certificates are exchanged anew.
  const unsigned flags = (side == Side::kServer ? GNUTLS_SERVER : GNUTLS_CLIENT) |
                         GNUTLS_NO_SIGNAL | GNUTLS_NO_TICKETS;
  if (gnutls_init(&handle->session, flags) < 0) return CredentialsProblem{"out of memory"};
  gnutls_session_t session = handle->session;
  if (gnutls_priority_set_direct(session, kPriorities, nullptr) < 0 ||
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.state().credentials) <
          0) {
    return CredentialsProblem{"cannot set up a TLS session"};
  }
  // A TLS server asks for no certificate unless told to; this makes a client without one fail.
  if (side == Side::kServer) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_transport_set_int(session, fd);
  PeerCheck check{&credentials.state(), {}};
  gnutls_session_set_ptr(session, &check);
  int rc;
  while ((rc = gnutls_handshake(session)) < 0) {
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // Direction 1 means GnuTLS stopped while writing, so the wait is for room to write rather
      // than for data.
      if (!waitFor(fd, gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN, deadline)) {
        return CredentialsProblem{"it did not finish the TLS handshake in time"};
      }
    } else if (gnutls_error_is_fatal(rc)) {
      return CredentialsProblem{handshakeProblem(session, rc, check)};
    }
  }
  // `check` is a local that ends with this call, so the session must not keep its address.
  gnutls_session_set_ptr(session, nullptr);
  return TlsSession(std::move(handle));
}

// May take fewer than `size` bytes, as a record has a largest size. After kAgain GnuTLS wants the
// same data and size again, for part of the record may be out already.
ssize_t TlsSession::send(const char* data, std::size_t size) {
  const ssize_t n = gnutls_record_send(handle_->session, data, size);
  return n == GNUTLS_E_INTERRUPTED ? kAgain : n;
}

// Gives a count of bytes, 0 at the end of the stream, kAgain when the call must be repeated later,
// or a fatal error. Other errors that are not fatal are read past.
ssize_t TlsSession::receive(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = gnutls_record_recv(handle_->session, data, size);
    if (n >= 0 || n == GNUTLS_E_AGAIN) return n;
    if (n == GNUTLS_E_INTERRUPTED) return kAgain;
    // A peer that closes without saying so ends the stream all the same.
    if (n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
    if (gnutls_error_is_fatal(static_cast<int>(n))) return n;
  }
}

std::string TlsSession::describe(ssize_t failure) {
  return gnutls_strerror(static_cast<int>(failure));
}

// Bytes already decrypted and held by GnuTLS do not show in a poll of the descriptor, so ask here
// before waiting on it.
bool TlsSession::pending() const { return gnutls_record_check_pending(handle_->session) > 0; }

// Tells which event to wait for after kAgain, by the same direction that handshake uses.
bool TlsSession::wantsToWrite() const { return gnutls_record_get_direction(handle_->session) == 1; }

}  // namespace velmora::node
