#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace brindel::test {
namespace {

using Clock = std::chrono::steady_clock;

// environ with the overrides applied; the strings live in `store`.
std::vector<char*> environment(const EnvOverrides& env, std::vector<std::string>& store) {
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || entry.compare(0, k.size() + 1, k + "=") == 0;
    if (!replaced) store.push_back(entry);
  }
  for (const auto& [k, v] : env) store.push_back(k + "=" + v);
  std::vector<char*> out;
  for (auto& s : store) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int outFd, int errFd,
            const EnvOverrides& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> store;
  auto envp = environment(env, store);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  return pid;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string programPath(const std::string& built) { return built; }

RunResult run(const std::vector<std::string>& argv, const std::string& cwd, std::chrono::seconds timeout,
              const EnvOverrides& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, cwd, out[1], err[1], env);
  close(out[1]);
  close(err[1]);
  RunResult r;
  const auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = killed ? -1 : decode(status);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd, const EnvOverrides& env) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(argv, cwd, p[1], p[1], env);
  close(p[1]);
  fd_ = p[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

Child::~Child() { stop(); }

int Child::wait(std::chrono::seconds timeout) {
  if (pid_ <= 0) return -1;
  const auto pid = static_cast<pid_t>(pid_);
  for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = -1;
      stop();  // the output's end
      return decode(status);
    }
    usleep(5'000);
  }
  stop();
  return -1;
}

void Child::stop() {
  if (pid_ > 0) {
    const auto pid = static_cast<pid_t>(pid_);
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid_ = -1;
        break;
      }
      usleep(100'000);
    }
    if (pid_ > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid_ = -1;
    }
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace brindel::test
