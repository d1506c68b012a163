// The credentials of one cluster: what every node of it holds, the same files on every host, and
// what anything that speaks to its engines across the network must hold too. A directory of
// four files:
//   tls.crt           the cluster's certificate, the first of the file; every certificate in the
//                     file is one a peer may present (a replacement rolled through a running
//                     cluster lists the old and the new), mode 0644
//   tls.key           the private key of the first certificate, mode 0600
//   curve.key         the cluster's CURVE key pair as the gateway's key files hold one: the public
//   curve.key_secret  certificate (0644) and the secret one (0600), in czmq's format; the TLS
//                     certificate made with it names its public key
// A secret file that group or others may read is refused, as the gateway refuses such a key.
//
// The engines' connections are TLS 1.3, each side presenting the cluster's certificate and
// taking only a peer whose certificate is, byte for byte, one that tls.crt lists: the cluster is
// its own authority, and a certificate signed by any other proves nothing.
#ifndef VELMORA_NODE_CREDENTIALS_H_
#define VELMORA_NODE_CREDENTIALS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/client.h"
#include "velmora/failure.h"

namespace velmora::node {

inline constexpr std::string_view kCertificateFile = "tls.crt";
inline constexpr std::string_view kKeyFile = "tls.key";
inline constexpr std::string_view kCurveFile = "curve.key";
inline constexpr std::string_view kCurveSecretFile = "curve.key_secret";

// Why there are no credentials, or no session: one line for a person, naming the file or peer.
struct CredentialsProblem {
  std::string reason;
};

template <typename T>
using CredentialsResult = client::Outcome<T, CredentialsProblem>;

// What makeCredentials made: the cluster's name, as its certificate and logs give it.
struct MadeCredentials {
  std::string name;
};

// Makes a new cluster's credentials in `directory`, which is made when missing; none of the four
// files may exist in it yet, and none is ever overwritten. Changes the process's umask for a
// moment: call it while no other thread creates files.
CredentialsResult<MadeCredentials> makeCredentials(const std::filesystem::path& directory);

// A cluster's credentials, read once and shared by every session made with them, from any
// thread.
class ClusterCredentials {
 public:
  static CredentialsResult<ClusterCredentials> load(const std::filesystem::path& directory);

  // The common name of the cluster's certificate, "velmora-node cluster" and a random number.
  const std::string& name() const;
  // The cluster's CURVE key pair, for the nodes' own traffic besides the engines': what a node
  // forwards, to the peer endpoint of the leader's node.
  const client::Certificate& curve() const;
  // The CURVE public keys that a peer endpoint takes, in Z85: curve()'s, then those of the other
  // certificates that tls.crt lists (each certificate names the key made with it), so that a
  // replacement rolled through the certificates admits the new key and the old while it rolls.
  const std::vector<std::string>& curveKeys() const;

  struct State;
  const State& state() const { return *state_; }

 private:
  explicit ClusterCredentials(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A TLS session on a connected TCP socket, authenticated both ways with a cluster's
// credentials. It owns neither the socket nor the credentials, which must outlive it. One thread
// may send while another receives.
class TlsSession {
 public:
  enum class Side { kClient, kServer };

  // Handshakes on `fd`, which must be non-blocking, by `deadline`; the problem says why the peer
  // was not taken (no TLS, no certificate, one of another cluster, no answer in time).
  static CredentialsResult<TlsSession> handshake(int fd, const ClusterCredentials& credentials,
                                                 Side side,
                                                 std::chrono::steady_clock::time_point deadline);

  TlsSession(TlsSession&& other) noexcept;
  TlsSession& operator=(TlsSession&& other) noexcept;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // As send(2) and recv(2) on a socket: the bytes moved, 0 for the peer's end of the stream
  // (receive only), kAgain when a non-blocking socket is not ready, or another negative number,
  // which describe() tells.
  static const ssize_t kAgain;
  ssize_t send(const char* data, std::size_t size);
  ssize_t receive(char* data, std::size_t size);
  static std::string describe(ssize_t failure);
  // Whether received bytes are held already decrypted, which no poll of the socket would tell.
  bool pending() const;
  // Whether the last call that gave kAgain waits for the socket to take bytes, not to bring them.
  bool wantsToWrite() const;

 private:
  struct Handle;
  explicit TlsSession(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace velmora::node

#endif  // VELMORA_NODE_CREDENTIALS_H_
