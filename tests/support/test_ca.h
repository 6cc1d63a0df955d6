#ifndef TESTS_SUPPORT_TEST_CA_H_
#define TESTS_SUPPORT_TEST_CA_H_

#include <string>
#include <vector>

namespace brevanto_test {

// A server certificate issued by a TestCa, in memory and on disk. The key file is 0600.
struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_path;
  std::string key_path;
  bool ok() const { return !cert_pem.empty() && !key_pem.empty(); }
};

// A certificate authority made fresh for one test run (EC P-256, valid for two days), which
// issues server certificates for the host names and addresses a test asks for. Its key and
// every issued key are written only into `folder` with mode 0600 and never leave it; nothing
// is ever committed or passed on a command line. Not thread-safe; make it before the threads
// that use its certificates.
class TestCa {
 public:
  // Makes the CA's key and self-signed certificate and writes them into `folder`, which must
  // exist ("test_ca.key", 0600, and "test_ca.pem"). ok() tells whether it worked.
  explicit TestCa(const std::string& folder, const std::string& common_name = "Brevanto Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool ok() const { return key_ != nullptr && !cert_pem_.empty(); }
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& cert_path() const { return cert_path_; }

  // Writes the CA certificate as "cacert.pem" into `folder` (the engine's resource folder
  // reads its trusted authorities from there). Returns false when it cannot be written.
  bool WriteCaBundle(const std::string& folder) const;

  // Issues a certificate for server authentication whose subject alternative names are the
  // DNS `names` and the IP `addresses` (IPv4 or IPv6 text), and nothing else; its common
  // name is the first name (or address). Files "<file_stem>.pem" and "<file_stem>.key"
  // (0600) go into the CA's folder; an empty stem picks a fresh one. The result is empty
  // (ok() false) when an address does not parse or a file cannot be written.
  ServerCertificate IssueServerCertificate(const std::vector<std::string>& names,
                                           const std::vector<std::string>& addresses = {},
                                           const std::string& file_stem = "");

 private:
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string folder_;
  std::string cert_pem_;
  std::string cert_path_;
  int issued_ = 0;
};

// Writes `text` to `path` with mode 0600, replacing an older file. For keys and tokens.
bool WritePrivateFile(const std::string& path, const std::string& text);

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_TEST_CA_H_
