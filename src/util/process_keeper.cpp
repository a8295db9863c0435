#include "util/process_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "util/process_tree.h"

extern char** environ;

namespace corvanta::process {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Collects every child that has ended; the program's status when it is among them.
void reap_all(pid_t program, std::optional<int>& program_status) {
    int raw = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &raw, WNOHANG)) > 0)
        if (pid == program) program_status = raw;
}

// Waits for a signal on the descriptor for at most `ms`; true for one that asks to end.
bool wait_signal(int signals, int ms) {
    pollfd fd{signals, POLLIN, 0};
    if (::poll(&fd, 1, ms) <= 0) return false;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) return false;
    return info.ssi_signo != SIGCHLD;
}

// SIGKILL to every process below the keeper, again for those born meanwhile
// (orphans come here, since the keeper is their subreaper), until none is
// left and all are reaped. Bounded, in case the kernel keeps one unkillable.
void end_tree(int signals, pid_t program, std::optional<int>& program_status) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        reap_all(program, program_status);
        const auto below = descendants_of(::getpid());
        if (below.empty() || std::chrono::steady_clock::now() >= give_up) return;
        for (pid_t pid : below) ::kill(pid, SIGKILL);
        (void)wait_signal(signals, 10);
    }
}

[[noreturn]] void end_like(int raw) {
    if (WIFEXITED(raw)) ::_exit(WEXITSTATUS(raw));
    const int sig = WIFSIGNALED(raw) ? WTERMSIG(raw) : SIGKILL;
    // The program's signal ends the keeper too, without a core file of its own.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    ::kill(::getpid(), SIGKILL);
    ::_exit(128 + sig);
}

}  // namespace

int keeper_main(int argc, char** argv) {
    const int control = kKeeperControlFd;
    if (argc < 3 || ::fcntl(control, F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "usage: corvanta-keeper PROGRAM ARGV0 [ARG...] with the control socket as descriptor 3\n");
        return 127;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        const std::int32_t report = -errno;
        (void)!::write(control, &report, sizeof report);
        return 127;
    }
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    for (int sig : kEndSignals) sigaddset(&watched, sig);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program leads a group of its own, as it would without the keeper,
    // with the signal defaults and an empty mask.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    sigset_t defaults = watched;
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t program = -1;
    const int rc = ::posix_spawn(&program, argv[1], nullptr, &attr, argv + 2, environ);
    posix_spawnattr_destroy(&attr);
    const std::int32_t report = rc == 0 ? static_cast<std::int32_t>(program) : -rc;
    (void)!::write(control, &report, sizeof report);
    if (rc != 0) return 127;

    // The streams belong to the program's tree alone: they end with it.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (null >= 0)
            ::dup2(null, fd);
        else
            ::close(fd);
    }
    if (null >= 0) ::close(null);

    std::optional<int> program_status;
    bool asked = false;
    while (!program_status && !asked) {
        pollfd fds[2] = {{control, POLLIN, 0}, {signals, POLLIN, 0}};
        const int ready = ::poll(fds, signals >= 0 ? 2 : 1, signals >= 0 ? -1 : 100);
        if (ready < 0 && errno != EINTR) asked = true;
        if (ready > 0 && fds[0].revents != 0) asked = true;  // a byte or the end: the parent asks or is gone
        if (ready > 0 && signals >= 0 && fds[1].revents != 0 && wait_signal(signals, 0)) asked = true;
        reap_all(program, program_status);
    }
    end_tree(signals, program, program_status);
    if (asked || !program_status) end_like(SIGKILL);  // a raw status of "killed by SIGKILL"
    end_like(*program_status);
}

}  // namespace corvanta::process
