/*
 * Exercises the loading, writing and placing of CURVE key files on a real file system, in a
 * temporary directory that the fixture makes and removes. Small helpers build the input, setting
 * contents and permission bits explicitly, because the outcomes depend on both. The tests then
 * compare keys, names, modes and refusal texts with what the library gives back. Two outside
 * readers serve as a reference for the format: czmq's own loader, and pyzmq run in a child Python
 * process. The umask and standard output belong to the whole process, so a test that changes or
 * captures one hands it back.
 */
#include "keys/keys.h"

#include <czmq.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "keys/keys_internal.h"

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;

// GoogleTest constructs a new fixture object for each test, so no test sees files that another one
// left.
class KeyFilesTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string
  // and not a temporary. The directory it makes is open to its owner alone.
  KeyFilesTest() {
    std::string pattern = (fs::temp_directory_path() / "velmora-keys-XXXXXX").string();
    if (mkdtemp(pattern.data())) dir_ = pattern;
  }
  // The overload that takes an error_code reports failure without throwing, which matters in a
  // destructor.
  ~KeyFilesTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// the mode changes. chmod ignores the umask, so the file gets exactly `mode`. A failed ASSERT here
// returns from this helper and not from the test that called it.
void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits. A path that
// cannot be examined gives 0, which differs from each mode the tests expect.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A certificate's text as zcert writes it, from keys given as Z85 texts.
std::string certificateText(const std::string& public_key, const std::string& secret_key = "",
                            const std::string& name = "") {
  // The four-space indents added below make the items children of their section, which is how the
  // loader finds /metadata/name and /curve/public-key.
  std::string text = "#   ZeroMQ CURVE certificate\n\nmetadata\n";
  // Without a name the line is left out altogether, and the loader then falls back to the file's
  // name.
  if (!name.empty()) text += "    name = \"" + name + "\"\n";
  text += "curve\n    public-key = \"" + public_key + "\"\n";
  // Leaving this line out is what makes the text a public certificate.
  if (!secret_key.empty()) text += "    secret-key = \"" + secret_key + "\"\n";
  return text;
}

// A Z85 key is 40 characters, and the library writes a terminating zero after them, hence the 41
// bytes.
client::Certificate newKeys() {
  char public_key[41];
  char secret_key[41];
  EXPECT_EQ(0, zmq_curve_keypair(public_key, secret_key));
  return {public_key, secret_key};
}

TEST_F(KeyFilesTest, TheWriterMakesAPairThatZcertLoadsAndNeverOverwrites) {
  // A umask that would leave the secret readable by anyone changes nothing.
  const mode_t old_umask = umask(0);
  const Result<KeyFile> written = writeCertificatePair(dir_ / "alice", "Alice Liddell");
  // umask returns the mask it replaces, so this one call checks that the writer put back 0 and
  // also restores the mask the process had before the test.
  EXPECT_EQ(0u, umask(old_umask)) << "the writer left the umask changed";
  ASSERT_TRUE(written.ok()) << written.failure().reason;
  EXPECT_EQ("Alice Liddell", written->name);
  EXPECT_EQ(0644u, modeOf(dir_ / "alice"));
  EXPECT_EQ(0600u, modeOf(dir_ / "alice_secret"));
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    entries.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison. The
  // iterator does report names that begin with a dot, so a leftover scratch directory would appear
  // as a third entry.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ((std::vector<std::string>{"alice", "alice_secret"}), entries)
      << "the scratch directory was left behind";

  // czmq's own loader reads both files, keys and name.
  zcert_t* secret = zcert_load((dir_ / "alice_secret").c_str());
  ASSERT_NE(nullptr, secret);
  EXPECT_EQ(written->certificate.public_key, zcert_public_txt(secret));
  EXPECT_EQ(written->certificate.secret_key, zcert_secret_txt(secret));
  EXPECT_STREQ("Alice Liddell", zcert_meta(secret, "name"));
  // The key texts and the metadata belong to the certificate, so it is destroyed after the last
  // comparison that reads them.
  zcert_destroy(&secret);
  EXPECT_EQ(std::string::npos, readFile(dir_ / "alice").find(written->certificate.secret_key))
      << "the public certificate holds the secret key";
  const Result<KeyFile> public_only = loadPublicCertificate(dir_ / "alice");
  ASSERT_TRUE(public_only.ok()) << public_only.failure().reason;
  EXPECT_EQ(written->certificate.public_key, public_only->certificate.public_key);

  // Either file existing refuses the pair, and what exists is left as it was.
  for (const std::string existing : {"bob", "bob_secret"}) {
    SCOPED_TRACE(existing);
    // Both names are cleared in each round. Otherwise "bob" from the first round would still be
    // there in the second, and the writer, which looks at the public path first, would name it
    // instead of "bob_secret".
    fs::remove_all(dir_ / "bob");
    fs::remove_all(dir_ / "bob_secret");
    writeFile(dir_ / existing, "keep me", 0640);
    const Result<KeyFile> refused = writeCertificatePair(dir_ / "bob");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ((dir_ / existing).string() + ": exists, and a key file is never overwritten",
              refused.failure().reason);
    EXPECT_EQ("keep me", readFile(dir_ / existing));
    EXPECT_EQ(0640u, modeOf(dir_ / existing));
    EXPECT_FALSE(fs::exists(dir_ / (existing == "bob" ? "bob_secret" : "bob")))
        << "half of the refused pair was written";
  }
  // The name would be written between double quotes in the certificate, so a quote inside it is
  // refused before any file is made.
  const Result<KeyFile> quoted = writeCertificatePair(dir_ / "carol", "say \"hi\"");
  EXPECT_FALSE(quoted.ok());
  EXPECT_FALSE(fs::exists(dir_ / "carol"));
  EXPECT_FALSE(fs::exists(dir_ / "carol_secret"));
}

// The check above, for files that exist, comes before the pair is written; a file that appears
// after it must still never be overwritten, which only the move into place can ensure.
TEST_F(KeyFilesTest, TheMoveIntoPlaceOverwritesNoFileThatAppearedAfterTheCheck) {
  // The pair as the writer leaves it before the move, and no key files yet.
  const auto written = [this] {
    // Removing a name that does not exist is no error here, so this works on the first round as
    // well as after a refused or finished move.
    for (const std::string name : {"dave", "dave_secret", "new", "new_secret"}) {
      fs::remove(dir_ / name);
    }
    // placePair moves files without parsing them, so plain marker texts will do, and they show
    // which source ended up under which name.
    writeFile(dir_ / "new", "new public", 0644);
    writeFile(dir_ / "new_secret", "new secret", 0600);
  };
  // The two rounds stop the move at different steps: "dave_secret" blocks the first move, so
  // nothing is placed, while "dave" blocks the second, when the secret is already in place.
  for (const std::string appeared : {"dave_secret", "dave"}) {
    SCOPED_TRACE(appeared);
    written();
    writeFile(dir_ / appeared, "theirs", 0640);
    const std::optional<Refusal> refused = internal::placePair(dir_ / "new", dir_ / "dave");
    ASSERT_TRUE(refused.has_value()) << "placed over " << appeared;
    EXPECT_EQ((dir_ / appeared).string() + ": exists, and a key file is never overwritten",
              refused->reason);
    EXPECT_EQ("theirs", readFile(dir_ / appeared));
    EXPECT_EQ(0640u, modeOf(dir_ / appeared));
    // The secret, placed first, is taken back when the public certificate cannot follow it.
    EXPECT_FALSE(fs::exists(dir_ / (appeared == "dave" ? "dave_secret" : "dave")))
        << "half of the refused pair is in place";
  }
  written();
  const std::optional<Refusal> placed = internal::placePair(dir_ / "new", dir_ / "dave");
  // The optional holds a refusal, so an empty one means success. The streamed reason is evaluated
  // only when the expectation fails, that is, when there is a refusal to read.
  EXPECT_FALSE(placed.has_value()) << placed->reason;
  EXPECT_EQ("new public", readFile(dir_ / "dave"));
  EXPECT_EQ("new secret", readFile(dir_ / "dave_secret"));
  // The pair is moved and not copied, so the source names must be gone.
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "new_secret"));
}

TEST_F(KeyFilesTest, ASecretCertificateIsRefusedUnlessItIsPrivateWholeAndMatching) {
  const client::Certificate keys = newKeys();
  const client::Certificate other = newKeys();
  std::string bad_z85 = keys.secret_key;
  // "~" is not in the Z85 alphabet. The key keeps its 40 characters, so decoding has to refuse it
  // and not the length check.
  bad_z85[7] = '~';
  struct Case {
    // Also the name of the file made for the case, under the fixture's directory.
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;  // what follows "FILE: "
  };
  const std::string whole = certificateText(keys.public_key, keys.secret_key);
  // The expected reasons follow the loader's order of checks: file type and size, then syntax,
  // public key, presence of a secret key, permissions, and last the secret key itself. That is why
  // a public certificate with mode 0644 is refused for having no secret key and not for its mode.
  const std::vector<Case> cases = {
      {"group may read", [&](const fs::path& p) { writeFile(p, whole, 0640); },
       "a secret key that group or others may use (mode 0640)"},
      {"others may read", [&](const fs::path& p) { writeFile(p, whole, 0604); },
       "a secret key that group or others may use (mode 0604)"},
      {"group may write", [&](const fs::path& p) { writeFile(p, whole, 0620); },
       "a secret key that group or others may use (mode 0620)"},
      {"public certificate",
       [&](const fs::path& p) { writeFile(p, certificateText(keys.public_key), 0600); },
       "a public certificate, with no secret key"},
      {"public certificate anyone may read",
       [&](const fs::path& p) { writeFile(p, certificateText(keys.public_key), 0644); },
       "a public certificate, with no secret key"},
      {"plain text", [&](const fs::path& p) { writeFile(p, "hello world\n", 0600); },
       "not a CURVE certificate (line 1)"},
      {"two-space indent",
       [&](const fs::path& p) {
         // Two spaces are not a multiple of four, so the second line is refused.
         writeFile(p, "curve\n  public-key = \"" + keys.public_key + "\"\n", 0600);
       },
       "not a CURVE certificate (line 2)"},
      {"unclosed quote",
       [&](const fs::path& p) {
         writeFile(p, "curve\n    public-key = \"" + keys.public_key + "\n", 0600);
       },
       "not a CURVE certificate (line 2)"},
      {"too deep",
       [&](const fs::path& p) { writeFile(p, "curve\n        public-key = x\n", 0600); },
       "not a CURVE certificate (line 2)"},
      {"binary",
       [&](const fs::path& p) {
         // The literal is split because "\x7fE" would be read as one longer hex escape. The
         // explicit length of 6 keeps the two zero bytes, which a plain C string would end at; the
         // loader refuses a text that contains one.
         writeFile(p,
                   std::string("\x7f"
                               "ELF\0\0",
                               6),
                   0600);
       },
       "not a CURVE certificate"},
      {"no curve section",
       [&](const fs::path& p) { writeFile(p, "metadata\n    name = x\n", 0600); },
       "not a CURVE certificate: no curve/public-key of 40 Z85 characters"},
      {"secret key not Z85",
       [&](const fs::path& p) { writeFile(p, certificateText(keys.public_key, bad_z85), 0600); },
       "its curve/secret-key is not 40 Z85 characters"},
      {"keys of two pairs",
       [&](const fs::path& p) {
         // Both keys are well formed, so the mismatch shows only when the public key is derived
         // from the secret one and compared.
         writeFile(p, certificateText(other.public_key, keys.secret_key), 0600);
       },
       "its public key does not belong to its secret key"},
      {"missing", [](const fs::path&) {}, "No such file or directory"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); },
       "not a regular file"},
      {"huge", [&](const fs::path& p) { writeFile(p, whole + std::string(70000, '#'), 0600); },
       "too large to be a certificate"},
  };
  // zconfig prints what it cannot parse on standard output; none of these may reach it.
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.name;
    c.make(file);
    const Result<KeyFile> loaded = loadSecretCertificate(file);
    ASSERT_FALSE(loaded.ok());
    // Only the start of the reason is compared: the path, the two characters ": " and the expected
    // text. Anything after that, such as the chmod advice for a mode of 0640, is left unchecked.
    EXPECT_EQ(file.string() + ": " + c.reason,
              loaded.failure().reason.substr(0, file.string().size() + 2 + c.reason.size()));
    EXPECT_EQ(std::string::npos, loaded.failure().reason.find('\n'));
    EXPECT_EQ(std::string::npos, loaded.failure().reason.find(keys.secret_key));
  }
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  // The same text was refused above with mode 0640, so here the mode alone makes the difference.
  writeFile(dir_ / "good", whole, 0600);
  const Result<KeyFile> good = loadSecretCertificate(dir_ / "good");
  ASSERT_TRUE(good.ok()) << good.failure().reason;
  EXPECT_EQ(keys.public_key, good->certificate.public_key);
  EXPECT_EQ(keys.secret_key, good->certificate.secret_key);
  // The file named is the one read, whatever lies at FILE_secret.
  writeFile(dir_ / "good_secret", certificateText(other.public_key, other.secret_key), 0600);
  EXPECT_EQ(keys.public_key, loadSecretCertificate(dir_ / "good")->certificate.public_key);
}

TEST_F(KeyFilesTest, PublicCertificatesGiveTheirKeyAndName) {
  const client::Certificate keys = newKeys();
  struct Case {
    std::string file;
    std::string text;
    mode_t mode;
    std::string name;
  };
  for (const Case& c : {
           // The first case takes its name from the metadata. The others carry no name line and
           // are called by their file name, extension included. Mode 0666 is accepted because
           // permissions are checked only when the secret key is asked for.
           Case{"named", certificateText(keys.public_key, "", "Bob Smith"), 0644, "Bob Smith"},
           Case{"unnamed.key", certificateText(keys.public_key), 0644, "unnamed.key"},
           Case{"empty-name", certificateText(keys.public_key, "", ""), 0644, "empty-name"},
           Case{"writable", certificateText(keys.public_key), 0666, "writable"},
           Case{"secret", certificateText(keys.public_key, keys.secret_key), 0600, "secret"},
       }) {
    SCOPED_TRACE(c.file);
    writeFile(dir_ / c.file, c.text, c.mode);
    const Result<KeyFile> loaded = loadPublicCertificate(dir_ / c.file);
    ASSERT_TRUE(loaded.ok()) << loaded.failure().reason;
    EXPECT_EQ(keys.public_key, loaded->certificate.public_key);
    // Holds for the "secret" file too: the loader reports that a secret key is present but does
    // not hand it out.
    EXPECT_EQ("", loaded->certificate.secret_key);
    EXPECT_EQ(c.file == "secret", loaded->holds_secret_key);
    EXPECT_EQ(c.name, loaded->name);
  }
}

// Runs a Python program with /usr/bin/python3 and returns what it printed, or nullopt when it
// failed.
std::optional<std::string> python(const std::string& program) {
  // The shell takes the program between single quotes, so it must contain none; the programs below
  // use double quotes for their Python strings.
  const std::string command = "/usr/bin/python3 -c '" + program + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose waits for the child and returns its status. An uncaught Python exception makes that
  // non-zero, and whatever was printed before it is discarded.
  return pclose(pipe) == 0 ? std::optional(output) : std::nullopt;
}

TEST_F(KeyFilesTest, PyzmqAndTheLibraryReadEachOthersFiles) {
  if (!python("import zmq.auth")) GTEST_SKIP() << "python3-zmq is not installed";
  const Result<KeyFile> ours = writeCertificatePair(dir_ / "ours", "ours");
  ASSERT_TRUE(ours.ok()) << ours.failure().reason;
  const std::string load =
      "import zmq.auth\n"
      "for f in (\"" +
      (dir_ / "ours").string() + "\", \"" + (dir_ / "ours_secret").string() +
      "\"):\n"
      "    p, s = zmq.auth.load_certificate(f)\n"
      "    print(p.decode(), s.decode() if s else \"-\")\n";
  // The public file gives its key and "-", the secret file both keys. A failed run yields a marker
  // text, so it shows up as a mismatch.
  EXPECT_EQ(ours->certificate.public_key + " -\n" + ours->certificate.public_key + " " +
                ours->certificate.secret_key + "\n",
            python(load).value_or("<python failed>"));

  const std::string make =
      "import zmq.auth\n"
      "p, s = zmq.auth.create_certificates(\"" +
      dir_.string() +
      "\", \"py\", {\"name\": \"py client\"})\n"
      "for f in (p, s):\n"
      "    pk, sk = zmq.auth.load_certificate(f)\n"
      "    print(pk.decode(), sk.decode() if sk else \"-\")\n";
  const std::optional<std::string> made = python(make);
  ASSERT_TRUE(made.has_value());
  // Keys contain no white space, so the two printed lines split into four words. The "-" fills the
  // place of the public file's absent secret key; without it the later words would shift by one.
  std::istringstream lines(*made);
  std::string public_key, none, secret_public_key, secret_key;
  lines >> public_key >> none >> secret_public_key >> secret_key;

  const Result<KeyFile> py_public = loadPublicCertificate(dir_ / "py.key");
  ASSERT_TRUE(py_public.ok()) << py_public.failure().reason;
  EXPECT_EQ(public_key, py_public->certificate.public_key);
  EXPECT_EQ("py.key", py_public->name) << "pyzmq writes the metadata only into the secret file";
  // pyzmq writes its secret file with the umask's mode; once private it loads.
  chmod((dir_ / "py.key_secret").c_str(), 0644);
  // Mode 0644 leaves the bits 044 to group and others, so the file is refused whatever umask the
  // Python process ran with.
  EXPECT_FALSE(loadSecretCertificate(dir_ / "py.key_secret").ok());
  chmod((dir_ / "py.key_secret").c_str(), 0600);
  const Result<KeyFile> py_secret = loadSecretCertificate(dir_ / "py.key_secret");
  ASSERT_TRUE(py_secret.ok()) << py_secret.failure().reason;
  EXPECT_EQ(secret_public_key, py_secret->certificate.public_key);
  EXPECT_EQ(secret_key, py_secret->certificate.secret_key);
  EXPECT_EQ("py client", py_secret->name);
}

}  // namespace
}  // namespace velmora::keys
