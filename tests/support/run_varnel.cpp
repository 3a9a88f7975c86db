/*
 * Starts a program as a child process with its own environment, folder and ports, gathers its
 * output, and talks to it over loopback sockets. VarnelProcess settles folder, binary and ports
 * first, then ChildProcess spawns the program and starts a thread that drains both pipes into
 * run_. finish() reaps the child, joins that thread and only then fills in the status, so its
 * result is complete. FrontEnd is the socket side: it retries until the simulator listens, then
 * reads messages of a 14-byte header and a payload.
 */
#include "tests/support/run_varnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A name in `changes` replaces the inherited variable, or removes it when it has no value.
// Inherited entries of that name are dropped first, so no name is passed twice.
std::vector<std::string> build_env(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.find(name) == changes.end()) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

}  // namespace

namespace {

// The one folder of this test process under the system's temporary folder;
// every folder make_temp_dir hands out lies in it, and it goes with all it
// holds when the process that made it ends (not a forked child).
class TempRoot {
 public:
  // The folder is made at the first call. If mkdtemp throws, call_once does not count the call as
  // done and the next caller tries again. An empty TMPDIR is treated like an unset one.
  const std::string& path() {
    std::call_once(made_, [this] {
      const char* base = std::getenv("TMPDIR");
      std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/varnel-test-XXXXXX";
      if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + templ);
      owner_ = getpid();
      path_ = templ;
    });
    return path_;
  }
  ~TempRoot() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    if (!path_.empty() && getpid() == owner_) std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::once_flag made_;
  pid_t owner_ = 0;
  std::string path_;
};

TempRoot temp_root;

}  // namespace

std::string make_temp_dir() {
  std::string templ = temp_root.path() + "/XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + templ);
  return templ;
}

namespace {

bool port_is_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A successful bind is the test; the socket is closed again so that the simulator can bind the
  // port itself.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

int free_port() {
  // Chosen below the kernel's range for the local ports of outgoing
  // connections (32768 and up): a port the kernel picked would be free for
  // it to hand to the next connection of another test before the simulator
  // binds it. Random, so that tests running at once rarely pick the same.
  static std::mutex lock;
  // One generator serves all threads of the process, hence the lock.
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard<std::mutex> hold(lock);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The remainder is 0 to 11999, so ports run from 20000 to 31999: a draw of 25000 leaves 1000
    // and gives port 21000.
    const int port = 20000 + static_cast<int>(rng() % 12000);
    if (port_is_free(port)) return port;
  }
  throw std::runtime_error("no free port between 20000 and 32000");
}

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args, const EnvChanges& env,
                           const std::string& cwd) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_s, as envp's do into env_s, so both vectors must
  // stay alive and unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  // Standard input is empty, so a child that reads it meets end of file instead of waiting on the
  // test's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends: while it held them the pipes would never report end of
  // file, and collect() and the join in finish() would wait for ever.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    close(out_fd_);
    close(err_fd_);
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  // Reading starts at once, so a child that prints more than a pipe holds does not block before
  // finish() is called.
  collector_ = std::thread([this] { collect(); });
}

// Going through finish() also joins the collector; destroying a thread that is still joinable
// would terminate the test process.
ChildProcess::~ChildProcess() {
  if (!finished_) {
    kill(pid_, SIGKILL);
    finish(5);
  }
}

// Collects both pipes until the process has closed them.
void ChildProcess::collect() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data must go on to read(), whose 0 closes that pipe and lowers the
      // count. A closed slot holds -1, which poll() ignores.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        // out_so_far() may copy the text from the test's thread while this one appends.
        std::lock_guard<std::mutex> g(lock_);
        (i == 0 ? run_.out : run_.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
}

std::string ChildProcess::out_so_far() {
  std::lock_guard<std::mutex> g(lock_);
  return run_.out;
}

// Call this before finish(): until the child is reaped its pid cannot pass to another process,
// even if it has already exited.
void ChildProcess::interrupt() { kill(pid_, SIGINT); }

// Polls every 10 ms until the child exits or the time is up, then kills it. Later calls return the
// stored result without waiting.
ProcessRun ChildProcess::finish(double timeout_s) {
  if (finished_) return run_;
  const double deadline = now_s() + timeout_s;
  int wstatus = 0;
  for (;;) {
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) break;
    if (now_s() > deadline) {
      run_.timed_out = true;
      kill(pid_, SIGKILL);
      // This wait may block, since SIGKILL cannot be caught; it reaps the child and gets its
      // status.
      waitpid(pid_, &wstatus, 0);
      break;
    }
    usleep(10000);
  }
  // Output can still sit in the pipes after the exit. Once the collector has ended, run_ is
  // complete and can be read without the lock.
  collector_.join();
  // An exit code is passed on as it is; death by a signal, the kill above included, gives -1.
  run_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  finished_ = true;
  return run_;
}

VarnelProcess::Setup VarnelProcess::prepare(const VarnelOptions& options) {
  Setup setup{options.env, options.cwd.empty() ? make_temp_dir() : options.cwd,
              options.binary.empty() ? VARNEL_BINARY : options.binary, 0, 0};
  // try_emplace leaves a test's own settings alone. Without one, the empty value makes build_env()
  // remove a DBG inherited from the caller's shell.
  setup.env.try_emplace("DBG", std::nullopt);
  setup.env.try_emplace("VARNEL_COMMAND_PORT", std::to_string(free_port()));
  setup.env.try_emplace("VARNEL_EVENT_PORT", std::to_string(free_port()));
  // The ports are read back from the environment, so a port named by the test is used as well; a
  // variable the test removes gives 0.
  const auto port_of = [&](const char* name) {
    const auto& v = setup.env[name];
    return v ? std::atoi(v->c_str()) : 0;
  };
  setup.command_port = port_of("VARNEL_COMMAND_PORT");
  setup.event_port = port_of("VARNEL_EVENT_PORT");
  return setup;
}

VarnelProcess::VarnelProcess(const std::vector<std::string>& args, const VarnelOptions& options)
    : VarnelProcess(args, prepare(options)) {}

VarnelProcess::VarnelProcess(const std::vector<std::string>& args, const Setup& setup)
    : ChildProcess(setup.binary, args, setup.env, setup.cwd),
      command_port_(setup.command_port),
      event_port_(setup.event_port),
      cwd_(setup.cwd) {}

// A negative sigint_after_s means no interrupt. Otherwise timeout_s starts to count only after the
// signal is sent.
VarnelRun run_varnel(const std::vector<std::string>& args, const VarnelOptions& options) {
  VarnelProcess p(args, options);
  if (options.sigint_after_s >= 0) {
    const double until = now_s() + options.sigint_after_s;
    while (now_s() < until) {
      (void)p.out_so_far();
      usleep(10000);
    }
    p.interrupt();
  }
  return p.finish(options.timeout_s);
}

// The simulator may not be listening yet, so a fresh socket is tried every 20 ms. When time runs
// out the constructor returns unconnected without throwing; callers check connected().
FrontEnd::FrontEnd(int port, double timeout_s) {
  const double deadline = now_s() + timeout_s;
  while (now_s() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return;
    }
    close(fd);
    usleep(20000);
  }
}

FrontEnd::~FrontEnd() { close_now(); }

void FrontEnd::close_now() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// One deadline covers all n bytes, however many reads they take. After a failure part of them may
// already be consumed, so the stream may no longer stand at the start of a message.
bool FrontEnd::read_bytes(uint8_t* buf, size_t n, double timeout_s) {
  const double deadline = now_s() + timeout_s;
  size_t got = 0;
  while (got < n) {
    pollfd p{fd_, POLLIN, 0};
    const int left_ms = static_cast<int>((deadline - now_s()) * 1000);
    if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0) return false;
    const ssize_t r = read(fd_, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool FrontEnd::read_message(std::vector<uint8_t>& msg, double timeout_s) {
  msg.assign(14, 0);
  if (!read_bytes(msg.data(), 14, timeout_s)) return false;
  // The payload length is big-endian: bytes 01 and 2C give 300, so the message grows to 314 bytes.
  // Header and payload each get the full timeout.
  const size_t len = (static_cast<size_t>(msg[12]) << 8) | msg[13];
  msg.resize(14 + len);
  return len == 0 || read_bytes(msg.data() + 14, len, timeout_s);
}

bool FrontEnd::send_bytes(const void* data, size_t n) {
  return send(fd_, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

bool FrontEnd::ack() {
  const uint8_t b = 0;
  return send_bytes(&b, 1);
}

// These three read the big-endian header: type in bytes 0 and 1, mote in 2 and 3, time in 4 to 11.
// They check no size, so the message must hold a whole header.
uint16_t msg_type(const std::vector<uint8_t>& m) { return static_cast<uint16_t>((m[0] << 8) | m[1]); }
uint16_t msg_mote(const std::vector<uint8_t>& m) { return static_cast<uint16_t>((m[2] << 8) | m[3]); }
int64_t msg_time(const std::vector<uint8_t>& m) {
  uint64_t t = 0;
  for (int i = 4; i < 12; ++i) t = (t << 8) | m[static_cast<size_t>(i)];
  return static_cast<int64_t>(t);
}
