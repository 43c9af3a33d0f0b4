/*
 * Runs the driver binary, or another program of the build, as a child whose output goes to
 * temporary files, and supplies what an end-to-end test needs around it: fresh RSA and signing
 * keys, project tokens, etcd registration lookups, a played platform with canned answers, and HTTP
 * and gRPC clients of the service's ports. Each public Process constructor delegates to the
 * private one, which forks and execs. Running() is the only place that reaps the child and records
 * its status, and Signal, WaitExit and the destructor rely on that record. The settings helpers
 * change a Settings in place, so they must run before WriteSettings turns it into the file the
 * child reads.
 */
#include "e2e/service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kit/app/helpers.h"
#include "kit/auth/jwtauth.h"

namespace e2e {

Process::Process(std::vector<std::string> args) : Process(DRIVER_BINARY, std::move(args)) {}

Process::Process(const std::string& binary, std::vector<std::string> args) : Process(binary, std::move(args), -1) {}

Process::Process(std::vector<std::string> args, int output_fd) : Process(DRIVER_BINARY, std::move(args), output_fd) {}

Process::Process(const std::string& binary, std::vector<std::string> args, int output_fd) {
  // seq and the parent's pid keep file names apart between Process objects of one test binary and
  // between test binaries run side by side: the first Process of pid 4242 writes
  // e2e-driver-4242-1.out and e2e-driver-4242-1.err.
  static int seq = 0;
  out_ = std::filesystem::temp_directory_path() /
         ("e2e-driver-" + std::to_string(::getpid()) + "-" + std::to_string(++seq) + ".out");
  // Everything the child needs is made before the fork: only exec-safe calls after it.
  args.insert(args.begin(), binary);
  // argv points into the strings of args, so args must stay alive until execv; both live in this
  // frame, which the child never leaves before the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  err_ = std::filesystem::path(out_).replace_extension(".err");
  // The paths are copied into plain strings before the fork, so the child only calls c_str() on
  // memory that already exists.
  const std::string out = out_.string(), err = err_.string();
  pid_ = ::fork();
  // In the child: when output_fd is given, both streams share it and no files are opened, so
  // Output() later reads two missing files and returns empty text. If execv returns, the child
  // exits with 127, and WaitExit reports that as its status.
  if (pid_ == 0) {
    if (output_fd >= 0) {
      ::dup2(output_fd, 1);
      ::dup2(output_fd, 2);
    } else {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // Only a child never seen to exit is killed, and it is reaped at once. The output files are
  // removed either way, so Output() must be read before destruction.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overloads keep remove from throwing in a destructor, including when the files
  // were never created.
  std::error_code ec;
  std::filesystem::remove(out_, ec);
  std::filesystem::remove(err_, ec);
}

void Process::Signal(int sig) const {
  if (!exited_) ::kill(pid_, sig);  // a reaped id may belong to another process by now
}

// Polls without blocking. The first time waitpid returns the child's pid, the status is kept and
// exited_ stays set, since a reaped pid would not be reported again.
bool Process::Running() {
  if (exited_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    exited_ = true;
    status_ = st;
    return false;
  }
  return true;
}

// Polls Running() until the child is reaped or the timeout passes. A child still running, or one
// ended by a signal, gives -1: SIGKILL yields -1, while exit(1) yields 1.
int Process::WaitExit(std::chrono::milliseconds timeout) {
  apptest::Eventually([&] { return !Running(); }, timeout);
  if (!exited_ || !WIFEXITED(status_)) return -1;
  return WEXITSTATUS(status_);
}

namespace {

// A missing or unreadable file yields an empty string.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string Process::Output() const { return Read(out_) + Read(err_); }

std::string Process::Errors() const { return Read(err_); }

KeyPairPem NewRsaKeyPair() {
  // The unique_ptr frees the key on every path, including the throws below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("no RSA key");
  // Runs one PEM writer against an in-memory BIO and copies the bytes out before the BIO is freed
  // at the end of the lambda; a writer returning anything but 1 throws.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (write(bio.get()) != 1) throw std::runtime_error("cannot write a PEM block");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  KeyPairPem out;
  out.privatePem = pem([&](BIO* b) {
    // The traditional form writes the RSA key as unencrypted PKCS#1, since no cipher or passphrase
    // is given; the public half below is written as SubjectPublicKeyInfo.
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  out.publicPem = pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
  return out;
}

std::string ProjectToken(const Settings& s, const std::string& project, const std::string& user) {
  namespace jwtauth = kit::auth::jwtauth;
  // Signs with the settings' key and HS512, the same method Yaml() writes under JWTAuth, so the
  // service started on these settings accepts the token.
  auto auth = jwtauth::New(nullptr, {jwtauth::SetSigningKey(s.signingKey), jwtauth::SetSigningMethod(kit::auth::jws::Alg::HS512)});
  return auth
      ->GenerateToken(kit::contextx::Context::Background(), kit::auth::Custom{std::string(kit::auth::TokenTypeProject)},
                      project, user)
      ->GetAccessToken();
}

std::vector<std::string> Registered(kit::etcd::Client& etcd, const std::string& name) {
  std::vector<std::string> values;
  // The trailing slash keeps one name from matching a longer one: Registered for "drv" does not
  // list entries under /microservices/drv2/.
  for (const auto& kv : etcd.GetPrefix(kit::contextx::Context(), "/microservices/" + name + "/").kvs) {
    values.push_back(kv.value);
  }
  return values;
}

bool RegisteredWith(kit::etcd::Client& etcd, const std::string& name, const std::string& part) {
  // A plain substring test on the whole entry text, so part may match anywhere in it.
  for (const auto& entry : Registered(etcd, name))
    if (entry.find(part) != std::string::npos) return true;
  return false;
}

std::string WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path.string();
}

LocalPlatform StartLocalPlatform(const std::filesystem::path& dir, const std::string& seedPath,
                                 const std::string& zone, const std::string& ak, Settings& s) {
  const KeyPairPem keys = NewRsaKeyPair();
  // The secret is new on each call. The operation key pair is split: the platform gets the public
  // half through a file, and the service gets the private half through s.
  const std::string sk = RandomKey();
  LocalPlatform out;
  out.operationPort = apptest::FreePort();
  const std::string operation = "127.0.0.1:" + std::to_string(out.operationPort);
  out.process = std::make_unique<Process>(
      LOCALPLATFORM_BINARY,
      std::vector<std::string>{"-etcd", s.etcdEndpoint, "-seed", seedPath, "-credentials",
                               WriteFile(dir / "platform.json", R"({"ak":")" + ak + R"(","sk":")" + sk + "\"}"),
                               "-operation-key", WriteFile(dir / "operation.pub", keys.publicPem), "-operation",
                               operation, "-metadata", "zone=" + zone});
  // These fields reach the service only when s is written with WriteSettings after this call.
  s.apiType = "tenant";
  s.apiAK = ak;
  s.apiSK = sk;
  s.apiEtcdConfig = "/" + zone + "/config.json";
  s.apiMetadataKey = "zone";
  s.apiMetadataValue = zone;
  s.operationHost = operation;
  s.operationKey = keys.privatePem;
  return out;
}

std::vector<std::unique_ptr<apitest::Instance>> UsePlayedPlatform(apitest::FacadePlatform& p, Settings& s) {
  const std::string zone = apptest::UniqueName("zone");
  std::vector<std::unique_ptr<apitest::Instance>> found;
  // core and spm advertise both p's gRPC and HTTP endpoints; the other services advertise only its
  // gRPC endpoint. Every node carries the zone that apiMetadataKey/Value then require.
  for (const char* name : {"core", "spm"})
    found.push_back(std::make_unique<apitest::Instance>(
        name, std::vector<std::string>{p.server.Endpoint(), p.http.Endpoint()}, apitest::StringMap{{"zone", zone}}));
  for (const char* name : {"driver", "flow-engine", "live", "flow", "warning", "report", "data-service"})
    found.push_back(std::make_unique<apitest::Instance>(name, std::vector<std::string>{p.server.Endpoint()},
                                                        apitest::StringMap{{"zone", zone}}));
  s.apiMetadataKey = "zone";
  s.apiMetadataValue = zone;
  // The project key pair fills the API fields; Yaml() writes the API section only when apiType is
  // non-empty.
  const auto api = apitest::KeyPair("project");
  s.apiType = api.Type;
  s.apiAK = api.AK;
  s.apiSK = api.SK;
  s.apiProjectId = api.ProjectId;
  s.apiEtcdConfig = p.prefix + "/config.json";
  return found;
}

apitest::Answer TableAnswer(std::string commands) {
  // commands is moved into the lambda, so every call returns the same list. Every method is
  // answered with status true, and the last branch gives any unlisted method a bare object.
  return [commands = std::move(commands)](const std::string& method, grpc::ServerContext*, ::api::Response* resp) {
    resp->set_status(true);
    if (method == "/core.TableSchemaService/QueryDeviceByDriverAndGroup") {
      resp->set_result(R"([{"id":"t1","devices":[{"id":"d1","name":"dev-1"}]}])");
    } else if (method == "/core.TableDataService/FindCommandByID") {
      resp->set_result(commands);
    } else if (method == "/flow.FlowService/Query") {
      resp->set_result("[]");
    } else if (method == "/core.TableDataService/Get") {
      resp->set_result(R"({"id":"d1"})");
    } else if (method == "/core.TableSchemaService/Get") {
      resp->set_result(R"({"id":"t1","schema":{}})");
    } else if (method == "/spm.ProjectService/Query") {
      resp->set_result(R"([{"id":"p1"}])");
    } else {
      resp->set_result(R"({"id":"x"})");
    }
    return grpc::Status::OK;
  };
}

kit::httpserver::testing::Reply Call(const Settings& s, const std::string& token, const std::string& project,
                                     const std::string& method, const std::string& path, const std::string& body) {
  // Each call sends three headers: the bearer token, the project the token belongs to, and a JSON
  // content type, which is sent even when the body is empty.
  return kit::httpserver::testing::Fetch(static_cast<std::uint16_t>(s.httpPort),
                     {method, path,
                      {"Authorization: Bearer " + token, "x-request-project: " + project, "Content-Type: application/json"},
                      body});
}

std::unique_ptr<driver::DriverService::Stub> DriverStub(const Settings& s) {
  // A plaintext channel to the loopback address, where the written settings put the service's gRPC
  // host.
  return driver::DriverService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(s.grpcPort), grpc::InsecureChannelCredentials()));
}

}  // namespace e2e
