#include "signing.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/posix/minisign.h"

#ifndef KELVA_TEST_MINISIGN_KEY
#define KELVA_TEST_MINISIGN_KEY ""
#endif
#ifndef KELVA_TEST_CERT_DIR
#define KELVA_TEST_CERT_DIR ""
#endif

namespace kelva::publish {

namespace {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

bool readText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Runs argv (a program on PATH) with its output in *output; the exit status,
// -1 when it could not run.
int runTool(const std::vector<std::string>& args, std::string* output) {
  char logName[] = "/tmp/kelva-sign-XXXXXX";
  const int logFd = ::mkstemp(logName);
  if (logFd < 0) return -1;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(logFd);
  int status = -1;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
  }
  readText(logName, output);
  ::unlink(logName);
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool signAuthenticode(const SigningKeys& keys, const std::string& path, std::string* error) {
  if (keys.certificate.empty() || keys.certificateKey.empty()) {
    *error = "no Authenticode certificate to sign the Windows program " + path +
             " (set KELVA_PUBLISH_CERT and KELVA_PUBLISH_CERT_KEY)";
    return false;
  }
  const std::string out = path + ".signing";
  std::vector<std::string> args = {"osslsigncode", "sign", "-certs", keys.certificate, "-key", keys.certificateKey,
                                   "-h", "sha256", "-n", "Dorvane Kelva"};
  if (keys.signingTime != 0) {
    args.push_back("-time");
    args.push_back(std::to_string(keys.signingTime));
  }
  if (!keys.timestampCertificate.empty()) {
    args.insert(args.end(), {"-TSA-certs", keys.timestampCertificate, "-TSA-key", keys.timestampKey});
    if (keys.timestampTime != 0) args.insert(args.end(), {"-TSA-time", std::to_string(keys.timestampTime)});
  }
  args.insert(args.end(), {"-in", path, "-out", out});
  std::string log;
  const int status = runTool(args, &log);
  if (status != 0) {
    std::remove(out.c_str());
    *error = "osslsigncode failed (" + std::to_string(status) + ") on " + path + ": " + log;
    return false;
  }
  if (std::rename(out.c_str(), path.c_str()) != 0) {
    std::remove(out.c_str());
    *error = "cannot replace " + path + " by its signed copy";
    return false;
  }
  return true;
}

bool signDetached(const SigningKeys& keys, const std::string& path, std::string* error) {
  std::string text;
  platform::minisign::SecretKey key;
  if (keys.minisignKey.empty() || !readText(keys.minisignKey, &text) ||
      !platform::minisign::parseSecretKey(text, &key)) {
    *error = "no usable minisign secret key (unencrypted, as \"minisign -G -W\" makes it) to sign " + path +
             " (set KELVA_PUBLISH_MINISIGN_KEY)";
    return false;
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  platform::minisign::Signature sig;
  if (!platform::minisign::signFile(key, path, "file:" + name, &sig)) {
    *error = "cannot read " + path;
    return false;
  }
  std::ofstream out(path + ".sig", std::ios::binary | std::ios::trunc);
  out << platform::minisign::formatSignatureFile(sig);
  out.close();
  if (!out) {
    *error = "cannot write " + path + ".sig";
    return false;
  }
  return true;
}

}  // namespace

SigningKeys DefaultSigningKeys() {
  SigningKeys keys;
  const std::string certs = KELVA_TEST_CERT_DIR;
  keys.minisignKey = env("KELVA_PUBLISH_MINISIGN_KEY", KELVA_TEST_MINISIGN_KEY);
  keys.certificate = env("KELVA_PUBLISH_CERT", certs.empty() ? "" : certs + "/publisher.pem");
  keys.certificateKey = env("KELVA_PUBLISH_CERT_KEY", certs.empty() ? "" : certs + "/publisher-key.pem");
  return keys;
}

bool IsWindowsProgram(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char dos[64] = {};
  if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  // e_lfanew: where the "PE\0\0" signature of the program's header is.
  const std::uint32_t at = dos[60] | dos[61] << 8 | dos[62] << 16 | static_cast<std::uint32_t>(dos[63]) << 24;
  char pe[4] = {};
  return in.seekg(at) && in.read(pe, 4) && pe[0] == 'P' && pe[1] == 'E' && pe[2] == 0 && pe[3] == 0;
}

bool SignProgram(const SigningKeys& keys, const std::string& path, std::string* error) {
  // The embedded signature first: the detached one covers the final bytes.
  if (IsWindowsProgram(path) && !signAuthenticode(keys, path, error)) return false;
  return signDetached(keys, path, error);
}

}  // namespace kelva::publish
