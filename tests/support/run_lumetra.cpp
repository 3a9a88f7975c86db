#include "tests/support/run_lumetra.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/run_varnel.h"

extern char** environ;

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (changes.find(entry.substr(0, entry.find('='))) == changes.end()) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

}  // namespace

LumetraProcess::LumetraProcess(const std::vector<std::string>& args, int command_port, int event_port,
                               const LumetraOptions& options) {
  auto changes = options.env;
  changes.try_emplace("VARNEL_COMMAND_PORT", std::to_string(command_port));
  changes.try_emplace("VARNEL_EVENT_PORT", std::to_string(event_port));
  if (changes.find("LUMETRA_STATE") == changes.end()) changes["LUMETRA_STATE"] = make_temp_dir() + "/seqno";

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_s{LUMETRA_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(changes);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, LUMETRA_BINARY, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
}

LumetraProcess::LumetraProcess(const std::vector<std::string>& args, const VarnelProcess& sim,
                               const LumetraOptions& options)
    : LumetraProcess(args, sim.command_port(), sim.event_port(), options) {}

LumetraProcess::~LumetraProcess() {
  if (!finished_) {
    kill(pid_, SIGKILL);
    finish(5);
  }
}

void LumetraProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buf[65536];
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n <= 0) {
      close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    } else {
      (i == 0 ? run_.out : run_.err).append(buf, static_cast<size_t>(n));
    }
  }
}

std::string LumetraProcess::out_so_far() {
  for (int i = 0; i < 5 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(0);
  return run_.out;
}

void LumetraProcess::interrupt() { kill(pid_, SIGINT); }

LumetraRun LumetraProcess::finish(double timeout_s) {
  if (finished_) return run_;
  const double deadline = now_s() + timeout_s;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (now_s() > deadline) {
      run_.timed_out = true;
      kill(pid_, SIGKILL);
      for (int i = 0; i < 50 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(20);
      break;
    }
    pump(20);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  out_fd_ = err_fd_ = -1;
  int wstatus = 0;
  waitpid(pid_, &wstatus, 0);
  run_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  finished_ = true;
  return run_;
}

LumetraRun run_lumetra(const std::vector<std::string>& args, int command_port, int event_port,
                       const LumetraOptions& options) {
  LumetraProcess p(args, command_port, event_port, options);
  return p.finish(options.timeout_s);
}

LumetraRun run_lumetra(const std::vector<std::string>& args, const VarnelProcess& sim,
                       const LumetraOptions& options) {
  return run_lumetra(args, sim.command_port(), sim.event_port(), options);
}

namespace {

// Whether a TCP socket listens on 127.0.0.1:`port` (or on every address).
bool listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  char wanted_lo[32];
  char wanted_any[32];
  std::snprintf(wanted_lo, sizeof wanted_lo, "0100007F:%04X", port);
  std::snprintf(wanted_any, sizeof wanted_any, "00000000:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && (local == wanted_lo || local == wanted_any)) return true;
  }
  return false;
}

}  // namespace

bool wait_until_listening(const VarnelProcess& sim, double timeout_s) {
  const double deadline = now_s() + timeout_s;
  for (;;) {
    if (listening(sim.command_port()) && listening(sim.event_port())) return true;
    if (now_s() > deadline) return false;
    usleep(10000);
  }
}
