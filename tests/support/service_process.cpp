// SPDX-License-Identifier: Apache-2.0
#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace zt {

// Runs one helper process for a test and probes the sockets such a process listens on. start()
// forks and executes the service, then watches both the child's exit status and the caller's ready
// callback. stop() ends and reaps the child; start() also calls it first and on a timeout, so one
// object never holds two children. Both share pid_, which is positive only while a child is still
// to be reaped. The connection probes fit as the ready callback, and the port search runs before a
// service is started.
bool service_process::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& log, const std::function<bool()>& ready, double seconds)
{
    stop();
    // Everything the child needs is made before fork(): after it only async-signal-safe calls.
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the exec, and execvp() needs the null
    // that ends the list.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at the exec, while the copies that dup2() puts on 1 and 2
    // stay open in the service.
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return false;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A test that crashes or is killed by ctest's timeout must not leave the service behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died between fork() and prctl(), and then no death signal would ever
        // come; a changed parent pid shows it.
        if (getppid() != parent) _exit(126);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        execvp(args[0], args.data());
        _exit(127);
    }
    close(log_fd);
    if (pid < 0) return false;
    pid_ = pid;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // A child that ends early, such as one whose exec failed with 127, is reaped here, so the
        // caller needn't wait out the timeout. Clearing pid_ keeps stop() from signalling a pid
        // the system may have given to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void service_process::stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    // SIGKILL can't be caught or ignored, so this wait may block.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

namespace {

bool connects(int family, const sockaddr* address, socklen_t size)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, address, size) == 0;
    close(fd);
    return ok;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

bool tcp_port_answers(int port)
{
    const sockaddr_in a = loopback(port);
    return connects(AF_INET, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

bool unix_socket_answers(const std::string& path)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The path and its terminating null must both fit: with the 108 bytes of Linux, 107 characters
    // pass and 108 are refused.
    if (path.size() >= sizeof a.sun_path) return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

namespace {

// Binds 127.0.0.1:`port` (0: a port the system chooses) and gives the port bound, 0 when none was.
int bind_port(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = loopback(port);
    socklen_t size = sizeof a;
    int bound = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        bound = ntohs(a.sin_port);
    close(fd);
    return bound;
}

}  // namespace

int free_tcp_port_pair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = bind_port(0);
        // 65535 is refused because it has no port above it. bind_port() closes its socket before
        // it returns, which leaves both ports for the service to bind.
        if (port > 0 && port < 65535 && bind_port(port + 1) == port + 1) return port;
    }
    return 0;
}

}  // namespace zt
