/*
 * Starts child programs with posix_spawn, moves data through their standard streams and collects
 * their exit status. Child::spawn resolves the program, builds its environment and pipes, and
 * returns a Child that owns the parent's ends; run() drives such a child with a poll loop, while
 * LineReader cuts a descriptor's bytes into lines of bounded length. With keep_tree the process
 * started is a keeper, which reports the program's id over a control socket and ends the tree when
 * that socket closes. wait, try_wait, kill and detach share a reaped flag under one mutex, so that
 * none of them signals a pid that is already given back. Detached children are reaped by a
 * background task.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "util/process_keeper.h"
#include "util/text.h"
#include "util/threads.h"

extern char** environ;

namespace corvanta::process {

namespace {

using Clock = std::chrono::steady_clock;

// Resets the caller's variable to -1, so closing twice does nothing; destructors and early closes
// here rely on that.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// An entry without '=' counts as a name in full: find gives npos and substr then takes everything.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The order decides who wins: inherited entries, then removals, then settings, so a name in both
// env_remove and env_set ends up set. With PATH=/a inherited and PATH set to /b, the old entry is
// erased first and the child sees only PATH=/b.
std::vector<std::string> build_env(const Spec& spec) {
    std::vector<std::string> env;
    if (spec.inherit_env)
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& name : spec.env_remove)
        std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
    for (const auto& [name, value] : spec.env_set) {
        std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
        env.push_back(name + "=" + value);
    }
    return env;
}

// A name that is not there and one with an empty value both give an empty string; spawn() uses its
// default search path for either.
std::string env_value(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& entry : env)
        if (name_of(entry) == name) return entry.substr(name.size() + 1);
    return {};
}

// Fills code after a normal exit or signal after a death by signal; the other field keeps its
// default.
ExitStatus decode_status(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw))
        s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        s.signal = WTERMSIG(raw);
    return s;
}

// Writes without letting a closed pipe raise SIGPIPE in this process: the
// signal is blocked for the calling thread and a pending one it caused is
// consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigset_t pending;
    // A SIGPIPE that was pending before the write has another cause, so it must stay pending and
    // is not consumed below.
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    ssize_t n = ::write(fd, data, size);
    // The signal calls that follow may change errno, and run() decides by it whether to go on
    // writing.
    int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        // A zero time-out makes this a look without waiting; the loop only repeats it when another
        // signal interrupts.
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return n;
}

// Owns both ends, so an early return from spawn() leaks nothing. Ends not swapped into the Child
// close when spawn() returns, including the parent's copies of the child's ends: while a copy of a
// write end stayed open here, reading that pipe would never reach its end.
struct Pipe {
    int read = -1, write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

Status make_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec from the start: a program spawned by another thread at this moment would
    // otherwise inherit the ends and could keep the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(text::errno_text(errno));
    p.read = fds[0];
    p.write = fds[1];
    return {};
}

// A keeper's control socket. The keeper's end must not already be the
// descriptor it is given as, or the child would inherit it close-on-exec.
Status make_control_socket(Pipe& p) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return err(text::errno_text(errno));
    p.read = fds[0];
    p.write = fds[1];
    if (p.write == kKeeperControlFd) {
        // F_DUPFD_CLOEXEC picks the lowest free descriptor from the given number up, so starting
        // one above kKeeperControlFd cannot return the same descriptor again.
        int moved = ::fcntl(p.write, F_DUPFD_CLOEXEC, kKeeperControlFd + 1);
        if (moved < 0) return err(text::errno_text(errno));
        close_fd(p.write);
        p.write = moved;
    }
    return {};
}

// The keeper's first word: the program's id, or why it could not start.
Result<pid_t> read_keeper_report(int fd) {
    // The report is one 32-bit integer in native byte order: positive is a process id, negative is
    // an errno value with its sign turned, and zero is refused. A stream socket may deliver it in
    // pieces, so got counts the bytes that have arrived.
    std::int32_t report = 0;
    std::size_t got = 0;
    // Bounded: a keeper that never answers is ended.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (got < sizeof report) {
        // Worked out anew on each turn, so interruptions and partial reads do not extend the 60
        // seconds.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return err("the process keeper did not answer");
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err("the process keeper ended before the program started");
        got += static_cast<std::size_t>(n);
    }
    if (report < 0) return err(text::errno_text(-report));
    if (report == 0) return err("the process keeper gave no process id");
    return static_cast<pid_t>(report);
}

}  // namespace

// ---- LineReader ----

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line == 0 ? 1 : max_line) {
    // The wake pipe lets finish_within() interrupt a poll that fill() is already blocked in. It is
    // non-blocking so that draining it stops when it is empty and a write to a full one does not
    // hang. Without it, fill() looks for a request every 100 ms.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_ = fds[0];
        wake_write_ = fds[1];
    }
}

LineReader::~LineReader() {
    close_fd(wake_read_);
    close_fd(wake_write_);
}

// pos_ marks the first byte not yet returned and scan_ the first not yet searched. Each turn drops
// the rest of a cut line, returns a line, or reads more. With a limit of 5, "abcdefgh\nxy\n" gives
// "abcde" with last_cut_ set; the next call drops "fgh" with its line feed and returns "xy".
std::optional<std::string> LineReader::next() {
    last_cut_ = false;
    for (;;) {
        // Only text that arrived since the last look is searched, so a long
        // line costs time linear in its length.
        auto nl = buffer_.find('\n', scan_);
        if (skipping_) {
            // The rest of a cut line goes as it comes, up to its line feed.
            if (nl != std::string::npos) {
                skipping_ = false;
                pos_ = scan_ = nl + 1;
                continue;
            }
            buffer_.clear();
            pos_ = scan_ = 0;
            if (eof_) return std::nullopt;
            if (!fill()) eof_ = true;
            continue;
        }
        // The limit does not count the line feed, so a line of exactly max_line_ bytes is returned
        // whole. A longer one falls through to the cut below even if its line feed is already
        // buffered.
        if (nl != std::string::npos && nl - pos_ <= max_line_) {
            std::string line = buffer_.substr(pos_, nl - pos_);
            pos_ = scan_ = nl + 1;
            return line;
        }
        // Needs one byte more than the limit: with exactly max_line_ bytes buffered, the next byte
        // may still be the line feed that makes the line whole.
        if (buffer_.size() - pos_ > max_line_) {
            skipping_ = true;
            last_cut_ = true;
            if (pos_ > 0) {
                std::string line = buffer_.substr(pos_, max_line_);
                pos_ = scan_ = pos_ + max_line_;
                return line;
            }
            // The buffer becomes the line: no second copy of it.
            std::string rest = buffer_.substr(max_line_);
            std::string line = std::move(buffer_);
            line.resize(max_line_);
            buffer_ = std::move(rest);
            pos_ = scan_ = 0;
            return line;
        }
        scan_ = buffer_.size();
        // At the end, text without a line feed still counts as a last line. After a deadline only
        // the part inside must_read_ counts: with read_ 120 and 30 bytes left, start is 90, so a
        // must_read_ of 100 keeps 10 bytes and one of 90 keeps none.
        if (eof_) {
            std::size_t keep = buffer_.size() - pos_;
            if (cut_off_) {
                const std::uint64_t start = read_ - keep;
                keep = must_read_ > start ? static_cast<std::size_t>(std::min<std::uint64_t>(keep, must_read_ - start))
                                          : 0;
            }
            if (keep > 0) {
                std::string line = buffer_.substr(pos_, keep);
                buffer_.clear();
                pos_ = scan_ = 0;
                return line;
            }
            return std::nullopt;
        }
        // Drop returned text before the buffer grows; each byte moves once at most.
        if (pos_ > 0) {
            buffer_.erase(0, pos_);
            scan_ -= pos_;
            pos_ = 0;
        }
        if (!fill()) eof_ = true;
    }
}

// The first call fixes the deadline and later ones do not move it. It is stored before the wake
// byte is written, so a reader woken by that byte finds it. A failed write is ignored, since a
// full pipe is readable already.
void LineReader::finish_within(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(finish_mutex_);
        if (!finish_deadline_) finish_deadline_ = Clock::now() + limit;
    }
    if (wake_write_ >= 0) {
        const char byte = 1;
        (void)!::write(wake_write_, &byte, 1);
    }
}

// Appends one chunk to buffer_ and returns true, or returns false at the end of the stream, on an
// error or past the deadline. next() takes false as final and does not call again.
bool LineReader::fill() {
    std::array<char, 65536> chunk;
    for (;;) {
        if (!finishing_) {
            std::lock_guard lock(finish_mutex_);
            if (finish_deadline_) {
                // What the pipe holds now was written before the writers went;
                // it is read whatever the deadline says.
                finishing_ = true;
                deadline_ = *finish_deadline_;
                int available = 0;
                // Counted from the start of the stream: with 1000 bytes read so far and 24
                // waiting, must_read_ becomes 1024, and the deadline is checked only once that
                // many have been read.
                must_read_ = read_;
                if (::ioctl(fd_, FIONREAD, &available) == 0 && available > 0)
                    must_read_ += static_cast<std::uint64_t>(available);
            }
        }
        int timeout_ms = -1;
        if (finishing_ && read_ >= must_read_) {
            const auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) {
                cut_off_ = true;
                return false;
            }
            // Rounded up: a remainder under one millisecond would otherwise become a time-out of 0
            // and the loop would spin until the deadline.
            timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        } else if (!finishing_ && wake_read_ < 0) {
            timeout_ms = 100;  // no wake pipe: look for a finish request now and then
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        const nfds_t count = (!finishing_ && wake_read_ >= 0) ? 2 : 1;
        const int ready = ::poll(fds, count, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The wake byte carries no data. Going round again makes the top of the loop pick up the
        // deadline, after which the wake pipe is no longer polled.
        if (count == 2 && fds[1].revents != 0) {
            char drained[16];
            while (::read(wake_read_, drained, sizeof drained) > 0) {
            }
            continue;
        }
        if (ready == 0 || fds[0].revents == 0) continue;
        const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        // A limited reader grows its buffer no further than the limit needs.
        if (max_line_ != kNoLineLimit && buffer_.size() + static_cast<std::size_t>(n) > buffer_.capacity())
            buffer_.reserve(std::min(std::max(buffer_.capacity() * 2, buffer_.size() + static_cast<std::size_t>(n)),
                                     max_line_ + chunk.size()));
        // next() asks for more with at most max_line_ bytes buffered, so one chunk on top stays
        // within the max_line_ + 65536 that the reserve above allows.
        buffer_.append(chunk.data(), static_cast<std::size_t>(n));
        read_ += static_cast<std::uint64_t>(n);
        return true;
    }
}

// ---- Child ----

Result<std::unique_ptr<Child>> Child::spawn(const Spec& spec) {
    // Built before the program is looked up, because the search uses the PATH the child will get
    // and not this process's own.
    std::vector<std::string> env = build_env(spec);

    std::string program = spec.program;
    if (program.empty()) return err(text::errno_text(ENOENT));
    if (program.find('/') == std::string::npos) {
        std::string path_value = env_value(env, "PATH");
        if (path_value.empty()) path_value = "/usr/local/bin:/usr/bin:/bin";
        auto found = find_in_path(program, path_value);
        if (!found) return err(text::errno_text(ENOENT));
        program = found->string();
    }

    // A kept program is started by its keeper; the keeper is what starts here.
    const std::string kept_program = program;
    std::string keeper;
    if (spec.keep_tree) {
        // Checked here because posix_spawn will only start the keeper: a missing program is then
        // reported with its own errno before any process exists.
        if (::access(program.c_str(), X_OK) != 0) return err(text::errno_text(errno));
        keeper = keeper_program().string();
        if (::access(keeper.c_str(), X_OK) != 0)
            return err("the process keeper " + keeper + " cannot run: " + text::errno_text(errno));
        program = keeper;
    }
    // The pointers refer to spec, env and the local strings, which must stay unchanged until
    // posix_spawn returns. A kept "ls" with "-l", found in /usr/bin, gives: keeper path,
    // /usr/bin/ls, ls, -l.
    std::vector<char*> argv;
    if (spec.keep_tree) {
        argv.push_back(keeper.data());
        argv.push_back(const_cast<char*>(kept_program.c_str()));
    }
    // The program's own argv[0] is the name as the caller wrote it, not the path that was found.
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe in, out, errp;
    if (spec.pipe_stdin) CV_TRY(make_pipe(in));
    if (spec.pipe_stdout) CV_TRY(make_pipe(out));
    if (spec.pipe_stderr) CV_TRY(make_pipe(errp));
    Pipe control;  // read: this process's end; write: the keeper's
    if (spec.keep_tree) CV_TRY(make_control_socket(control));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);

    // The pipe ends are close-on-exec; dup2 gives the child plain copies.
    if (spec.pipe_stdin)
        posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.pipe_stdout)
        posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (spec.pipe_stderr)
        posix_spawn_file_actions_adddup2(&actions, errp.write, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (spec.keep_tree) posix_spawn_file_actions_adddup2(&actions, control.write, kKeeperControlFd);
    std::string cwd;
    if (spec.cwd) {
        cwd = spec.cwd->string();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Group 0 makes the child leader of a new group whose id is its own pid; kill() relies on this
    // when it signals -pid_.
    if (spec.new_process_group || spec.keep_tree) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    // The child would otherwise inherit the spawning thread's blocked signals, and exec does not
    // clear them.
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    // Ignored signals survive exec; give the child the defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno.
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return err(text::errno_text(rc));

    std::unique_ptr<Child> child(new Child());
    child->pid_ = pid;
    child->program_pid_ = pid;
    child->own_group_ = spec.new_process_group || spec.keep_tree;
    child->wait_mutex_ = new std::mutex();
    if (spec.keep_tree) {
        // While this process held a copy of the keeper's end, a keeper that died early would not
        // show as end of stream, and the read below would wait out its full minute.
        close_fd(control.write);
        auto started = read_keeper_report(control.read);
        // The group is killed and the keeper reaped before the error goes back, so a failed start
        // leaves no zombie.
        if (!started.ok()) {
            (void)::kill(-pid, SIGKILL);
            (void)child->wait();
            return started.take_error();
        }
        // From here on program_pid_ differs from pid_, which is how kill() knows a kept child even
        // after its control socket is closed.
        child->program_pid_ = *started;
        std::swap(child->control_, control.read);
    }
    if (spec.pipe_stdin) std::swap(child->in_, in.write);
    if (spec.pipe_stdout) std::swap(child->out_, out.read);
    if (spec.pipe_stderr) std::swap(child->err_, errp.read);
    return child;
}

// Neither signals nor reaps the child: call wait(), try_wait() until it has ended, or detach()
// first, or it stays a zombie once it ends. Closing the control socket does end a kept tree.
Child::~Child() {
    close_fd(control_);
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    delete wait_mutex_;
}

// Ownership passes to the caller, who must close the descriptor; a second call gives -1.
int Child::take_stdout() {
    int fd = out_;
    out_ = -1;
    return fd;
}

int Child::take_stderr() {
    int fd = err_;
    err_ = -1;
    return fd;
}

void Child::close_stdin() { close_fd(in_); }

// The long wait happens before the mutex is taken, so kill() from another thread can still get
// through to the child that is being waited for.
Result<ExitStatus> Child::wait() {
    if (!reaped_) {
        // Wait without reaping so that the pid stays ours (a zombie) until the
        // mutex is held; kill() can then never reach a recycled pid.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            if (errno == ECHILD) break;  // reaped elsewhere
            return err(text::errno_text(errno));
        }
    }
    std::lock_guard lock(*wait_mutex_);
    if (!reaped_) {
        int raw = 0;
        pid_t r;
        while ((r = waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
        }
        if (r == pid_) status_ = decode_status(raw);
        // Set even if waitpid failed, for example because the child was reaped elsewhere. Later
        // calls then return the same error, and kill() does nothing.
        reaped_ = true;
    }
    if (!status_) return err("the child's exit status is unavailable");
    return *status_;
}

// Leaves reaped_ and status_ untouched, so the child still has to be collected with wait() or
// try_wait() afterwards.
Result<ExitStatus> Child::wait_exit_keep() {
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the child a zombie: its id and its group id cannot be
        // reused, so a kill that races with the exit still hits the right group.
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        return err(text::errno_text(errno));
    }
    ExitStatus status;
    // si_status holds the exit code for CLD_EXITED and otherwise the number of the signal that
    // ended the child.
    if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    return status;
}

// None means that the child still runs, or that its status could not be collected: a failing
// waitpid sets reaped_ but leaves status_ empty.
std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard lock(*wait_mutex_);
    if (reaped_) return status_;
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r == pid_) status_ = decode_status(raw);
    reaped_ = true;
    return status_;
}

// Holding the mutex from the check to the signal keeps wait() from reaping in between. A child
// that has already gone counts as success.
Status Child::kill(int sig) {
    std::lock_guard lock(*wait_mutex_);
    if (reaped_) return {};
    // The signal number plays no part for a kept child. The second test covers repeated calls:
    // control_ is closed by then, and the keeper must still not be signalled directly.
    if (control_ >= 0 || program_pid_ != pid_) {
        // The keeper ends the tree once its control socket closes.
        close_fd(control_);
        return {};
    }
    int rc = own_group_ ? ::kill(-pid_, sig) : ::kill(pid_, sig);
    if (rc != 0 && errno != ESRCH) return err(text::errno_text(errno));
    return {};
}

namespace {

// Detached children are reaped by one thread of the background owner, which
// looks for ended ones every 100 ms and ends once none is left (or at
// shutdown). Should no thread start, the children wait for the next detach.
struct Reaper {
    std::mutex mutex;
    std::vector<pid_t> pids;
    bool running = false;
};

Reaper& reaper() {
    static Reaper* r = new Reaper();  // never destroyed: its thread may outlive main
    return *r;
}

void reap_in_background(pid_t pid) {
    Reaper& r = reaper();
    // Adding a pid and testing running happen under the lock the task holds when it finds the list
    // empty and ends, so no pid is added to a list that nobody will look at. Holding it through
    // start() also keeps a quick task from clearing running before it is set.
    std::lock_guard lock(r.mutex);
    r.pids.push_back(pid);
    if (r.running) return;
    r.running = threads::background()
                    .start([&r](const threads::StopToken& stop) {
                        for (;;) {
                            {
                                std::lock_guard inner(r.mutex);
                                // A result of 0 means still running and keeps the entry. An error
                                // other than EINTR drops it, since that pid is no child to wait
                                // for any more.
                                std::erase_if(r.pids, [](pid_t p) {
                                    int raw;
                                    pid_t got = waitpid(p, &raw, WNOHANG);
                                    return got == p || (got < 0 && errno != EINTR);
                                });
                                if (r.pids.empty()) {
                                    r.running = false;
                                    return;
                                }
                            }
                            if (stop.wait_for(std::chrono::milliseconds(100))) {
                                std::lock_guard inner(r.mutex);
                                r.running = false;
                                return;
                            }
                        }
                    })
                    .ok();
}

}  // namespace

void Child::detach() {
    close_fd(control_);
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    // A child already reaped is not handed on: its pid may by now belong to a newer process.
    std::lock_guard lock(*wait_mutex_);
    if (reaped_) return;
    reaped_ = true;  // no longer ours to signal or wait for
    reap_in_background(pid_);
}

// ---- run ----

namespace {

// A descriptor that becomes readable when the child ends, so that the end is
// seen at once instead of at the next look; -1 where the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Called by number through syscall(), and a failure gives -1, which run() treats as having no
    // such descriptor.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

Result<Output> run(const Spec& spec_in, std::optional<std::chrono::milliseconds> timeout, std::string_view stdin_data) {
    Spec spec = spec_in;
    if (!stdin_data.empty()) spec.pipe_stdin = true;
    // A time-out kills the whole group, grandchildren included.
    if (timeout) spec.new_process_group = true;
    CV_LET(spawned, Child::spawn(spec));
    auto& child = spawned;

    Output output;
    // The output descriptors now belong to this function, which closes them itself. The input
    // stays with the child object, so it is closed through close_stdin() and in_fd is only a copy
    // of its number.
    int out_fd = child->take_stdout();
    int err_fd = child->take_stderr();
    int in_fd = child->stdin_fd();
    std::size_t written = 0;
    if (in_fd >= 0) {
        // Closed at once so that a child reading its input sees the end instead of waiting.
        if (stdin_data.empty()) {
            child->close_stdin();
            in_fd = -1;
        } else {
            // A blocking write of more than the pipe holds could stall here while the child stalls
            // on its own full output pipe, and neither would move again.
            fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
        }
    }

    int exit_fd = open_pidfd(child->pid());
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = start + *timeout;
    // Once the child is gone, streams still held open by a grandchild are read
    // for a short while only.
    std::optional<Clock::time_point> drain_until;
    constexpr auto kDrain = std::chrono::milliseconds(200);
    constexpr auto kSlice = std::chrono::milliseconds(25);
    std::optional<ExitStatus> status;
    std::array<char, 65536> buf;

    // Each turn polls, moves what is ready, then looks for the exit. The loop ends when the
    // streams are closed, when the drain time after the exit is over, or when poll fails.
    for (;;) {
        // With every stream closed only a time-out still needs watching.
        if (out_fd < 0 && err_fd < 0 && in_fd < 0 && (status || !deadline)) break;
        auto now = Clock::now();
        if (drain_until && now >= *drain_until) break;

        std::vector<pollfd> fds;
        if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
        if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
        if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
        // Left out once the status is known: the descriptor stays readable after the exit, and
        // poll would return at once each time.
        if (exit_fd >= 0 && !status) fds.push_back({exit_fd, POLLIN, 0});
        // Without a pidfd the exit is looked for once per slice; with one,
        // poll wakes for it and only the deadlines bound the wait.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
        if (exit_fd >= 0) wait = std::chrono::milliseconds(24 * 3600 * 1000);
        if (drain_until)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now));
        // With a time-out of 1000 ms and 400 ms gone, poll waits at most 600 ms. A deadline
        // already past gives 0, because a negative value would make poll wait without end.
        if (deadline && !status)
            wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now)));
        int pr = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) {
            for (auto& p : fds) {
                if (p.revents == 0) continue;
                if (p.fd == exit_fd) continue;  // the exit is collected below
                if (p.fd == in_fd) {
                    // A write may take only part of the data; written remembers where the next one
                    // starts. If the child has closed its input, the rest is dropped and the run
                    // goes on without an error.
                    ssize_t n = write_no_sigpipe(in_fd, stdin_data.data() + written, stdin_data.size() - written);
                    if (n > 0) written += static_cast<std::size_t>(n);
                    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= stdin_data.size()) {
                        child->close_stdin();
                        in_fd = -1;
                    }
                    continue;
                }
                ssize_t n = ::read(p.fd, buf.data(), buf.size());
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                // End of stream and read errors are treated alike: this stream is finished, and
                // the other one is still read.
                if (n <= 0) {
                    if (p.fd == out_fd)
                        close_fd(out_fd);
                    else
                        close_fd(err_fd);
                    continue;
                }
                (p.fd == out_fd ? output.out : output.err).append(buf.data(), static_cast<std::size_t>(n));
            }
        }
        if (!status) {
            // Asked before the deadline is tested, so a child that ended just in time is not
            // reported as timed out.
            status = child->try_wait();
            if (status) {
                drain_until = Clock::now() + kDrain;
                if (in_fd >= 0) {
                    child->close_stdin();
                    in_fd = -1;
                }
            } else if (deadline && Clock::now() >= *deadline) {
                (void)child->kill(SIGKILL);
                output.timed_out = true;
                // Reaps the killed child, so the output can carry its real status beside
                // timed_out. What it wrote before the kill is still read during the drain time.
                auto waited = child->wait();
                if (waited.ok()) status = *waited;
                drain_until = Clock::now() + kDrain;
                if (in_fd >= 0) {
                    child->close_stdin();
                    in_fd = -1;
                }
            }
        }
    }
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(exit_fd);
    child->close_stdin();
    // Reached when the streams closed before the exit and no time-out was given, or when poll
    // failed; this wait has no limit.
    if (!status) {
        CV_LET(waited, child->wait());
        status = waited;
    }
    output.status = *status;
    return output;
}

// All three streams go to /dev/null, since nobody stays to serve a pipe. A failed start is still
// reported; the exit status is not.
Status spawn_detached(const Spec& spec_in) {
    Spec spec = spec_in;
    spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
    CV_LET(child, Child::spawn(spec));
    (child)->detach();
    return {};
}

namespace {
std::mutex keeper_mutex;
std::optional<std::filesystem::path> keeper_path;
}  // namespace

void set_keeper_program(std::filesystem::path path) {
    std::lock_guard lock(keeper_mutex);
    keeper_path = std::move(path);
}

// Without a set path the keeper is looked for beside the running executable: /opt/app/bin/tool
// gives /opt/app/bin/corvanta-keeper. If the link cannot be read, the bare file name remains,
// which is relative to the current folder.
std::filesystem::path keeper_program() {
    std::lock_guard lock(keeper_mutex);
    if (keeper_path) return *keeper_path;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path() : exe.parent_path()) / "corvanta-keeper";
}

// The first match in list order wins. Names with a slash are refused, as spawn() uses those
// directly without a search.
std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::string& path_value) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    for (std::string_view dir : text::split(path_value, ':')) {
        // An empty entry would mean the current folder; never search it.
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        struct stat st {};
        // The regular-file test is needed because folders usually pass the X_OK check too. stat
        // follows links, so a link to an executable file counts.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace corvanta::process
