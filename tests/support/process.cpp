/*
 * Starts other programs for tests and waits on what they do. One path runs a program to its end,
 * collecting standard output and error through two pipes under a time limit; the others fork a
 * program into the background and keep its pid, so that destroying the object kills the process.
 * Waiting for an exit, a text or a port is done by polling against a steady-clock deadline, so a
 * wait can overrun its limit slightly. The certificate helper is built on the run-to-completion
 * path and throws when a tool fails.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// argv and envp for execve, pointing into strings this keeps.
struct ExecArgs {
  // The argv entries point into the caller's strings, not copies, so `program` and `args` must
  // outlive this object's use.
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env) {
    env_strings.reserve(env.size());
    for (const auto& [k, v] : env)
      env_strings.push_back(k + "=" + v);  // NOLINT(performance-inefficient-string-concatenation)
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    envp.reserve(env_strings.size() + 1);
    // Pointers are taken only once env_strings is complete: growing it afterwards could move the
    // strings and leave envp dangling. Copying an ExecArgs would go wrong too, as the copy's envp
    // would still point into the original.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> env_strings;
  std::vector<char*> argv, envp;
};

}  // namespace

std::string BuildDir() {
  return AGENT_BUILD_DIR;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Built before the fork, so that the child allocates nothing and makes only plain system calls
  // before it execs.
  const ExecArgs exec(program, args, env);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The pipe ends are close-on-exec, but the copies dup2 makes are not, so the program keeps
    // just descriptors 1 and 2 of them.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see end of file and each
  // run would last until the limit.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  // Ends when both pipes reach end of file, not when the child exits: a grandchild that inherited
  // an output keeps the loop going, up to the limit.
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // Takes at most 4096 bytes a round; poll reports the pipe again while more is waiting.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop, and the
        // cleanup below does not close it twice.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // An exit with 3 gives 3, and a failed chdir or execve gives 127. After a time-out or death by a
  // signal the status stays -1, with the output read so far kept.
  if (!killed && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

}  // namespace testsupport

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

Daemon::Daemon(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A test that is killed (a time-out) must not leave its servers running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // execv passes on this process's environment, so variables set with setenv before the start
    // reach the program; Child takes an explicit environment instead.
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

Daemon::~Daemon() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Daemon::Running() const {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& log_file)
    : log_file_(log_file) {
  const ExecArgs exec(program, args, env);
  const int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + log_file);
  pid_ = fork();
  if (pid_ == 0) {
    // The setting survives the exec. Linux ties it to the thread that forked, so a Child made on a
    // short-lived thread is killed when that thread ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Both descriptors share one open file and its offset, so output and error follow each other
    // in the log instead of overwriting.
    dup2(fd, 1);
    dup2(fd, 2);
    execve(program.c_str(), exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  close(fd);
}

Child::~Child() {
  // Once Wait has collected the status, the system may give the pid to another process, so it must
  // not be signalled any more.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// Checks at least once, even with a zero limit, then every 10 ms. The status is kept, because a
// process can be reaped only once; later calls return it at once.
std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int wstatus = 0;
    const pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Child::Output() const {
  return ReadFile(log_file_);
}

// Rereads the whole log every 20 ms, so a text written in several pieces is still found. Text from
// before the call counts as well.
bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

unsigned short FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, which makes bind pick a free one; getsockname then reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(addr.sin_port);
}

bool WaitForPort(unsigned short port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt uses a fresh socket, since one whose connect failed cannot be relied on for
    // another try.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A file that cannot be opened reads as an empty string, which lets WaitForOutput simply try
// again.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TestPki MakeTestPki() {
  TestPki p;
  // Named after the pid, so a second call in the same process reuses the directory and overwrites
  // its files.
  p.dir = (std::filesystem::temp_directory_path() / ("agent-pki-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(p.dir);
  p.ca_file = p.dir + "/ca.pem";
  p.cert_file = p.dir + "/server.pem";
  p.key_file = p.dir + "/server.key";
  const std::string ca_key = p.dir + "/ca.key", csr = p.dir + "/server.csr", ext = p.dir + "/ext.cnf";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  const std::string openssl = "/usr/bin/openssl";
  auto run = [&](const std::vector<std::string>& args) {
    auto r = RunProcess(openssl, args, {{"PATH", "/usr/bin:/bin"}});
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  // The order matters: the authority's key and certificate, then the server's key and request,
  // then the signing, which needs the files of both and adds the alternative names from `ext`.
  run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", p.ca_file, "-days", "2", "-subj",
       "/CN=agent test CA"});
  run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", p.key_file, "-out", csr, "-subj", "/CN=localhost"});
  run({"x509", "-req", "-in", csr, "-CA", p.ca_file, "-CAkey", ca_key, "-CAcreateserial", "-out", p.cert_file, "-days",
       "2", "-extfile", ext});
  return p;
}

}  // namespace testsupport
