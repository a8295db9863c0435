// Child processes over posix_spawn: an argument vector (never a shell string),
// a working folder, an environment, piped streams read line by line, an own
// process group, time-outs, close-on-exec pipes, and a kept tree: a child
// whose every descendant ends with it, with kill(), or with this process.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvanta::process {

struct Spec {
    std::string program;            // a path, or a bare name looked up on the child's PATH
    std::vector<std::string> args;  // not including argv[0]
    std::optional<std::filesystem::path> cwd;
    // Environment: start from the parent's (inherit_env) or from nothing, then
    // remove env_remove, then apply env_set.
    bool inherit_env = true;
    std::vector<std::string> env_remove;
    std::map<std::string, std::string> env_set;
    bool new_process_group = false;  // the child leads its own group
    bool pipe_stdin = false;         // else /dev/null
    bool pipe_stdout = true;         // else /dev/null
    bool pipe_stderr = true;         // else /dev/null
    // The program runs below a keeper (util/process_keeper.h): everything it
    // starts, in any session or group, ends when it exits, at kill(), and when
    // this process ends in any way (also SIGKILL). The Child is the keeper;
    // program_pid() is the program's. The program leads its own group.
    bool keep_tree = false;
};

// The keeper program that keep_tree starts; by default corvanta-keeper beside
// this process's executable. Threads: any.
void set_keeper_program(std::filesystem::path path);
std::filesystem::path keeper_program();

struct ExitStatus {
    std::optional<int> code;    // set when the child exited normally
    std::optional<int> signal;  // set when a signal ended it
    bool success() const { return code && *code == 0; }
};

struct Output {
    ExitStatus status;
    bool timed_out = false;  // the child was killed after the time-out
    std::string out;
    std::string err;
    bool success() const { return !timed_out && status.success(); }
};

// Runs to completion, capturing both streams. On time-out the child's whole
// process group (or the child) is killed and timed_out is set. The error is
// the reason the program could not be started (e.g. "No such file or directory").
Result<Output> run(const Spec& spec, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::string_view stdin_data = {});

// Reads a file descriptor line by line (split at '\n'; a trailing '\r' stays).
// Lines of any length, in time linear in their length. The last line is
// returned even without a newline.
//
// With a line limit, the reader never holds more than that (and one read)
// for one line: a longer line is returned as its first max_line bytes, marked
// as cut (last_line_cut()), and the rest of it up to its line feed is read and
// dropped. The cut may fall inside a multi-byte character.
//
// Threads: next() belongs to one reading thread; finish_within() may be called
// from any other thread, once the reader's writers are known to be gone.
class LineReader {
public:
    static constexpr std::size_t kNoLineLimit = static_cast<std::size_t>(-1);

    explicit LineReader(int fd, std::size_t max_line = kNoLineLimit);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, or nullopt at end of file, on a read error, or once a
    // finishing reader has read all it may. A reader ended by its deadline
    // drops the unterminated part of what came after the writers went: it is
    // a fragment that the outside writer was still writing.
    std::optional<std::string> next();

    // Says that every writer the reader waits for is gone (a process group was
    // ended). Everything the pipe holds when the reader sees this is still
    // read to its end however long that takes; more output (from a process
    // that left the group and still holds the pipe) is read only until
    // `limit` after this call, then the reader ends.
    void finish_within(std::chrono::milliseconds limit);

    // Bytes read from the descriptor so far (reading thread only).
    std::uint64_t bytes_read() const { return read_; }

    // Whether the line next() returned last was cut at the line limit.
    bool last_line_cut() const { return last_cut_; }

private:
    // Reads one more chunk into the buffer; false at the end.
    bool fill();

    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0;   // start of the unreturned text
    std::size_t scan_ = 0;  // text before this holds no '\n' (from pos_ on)
    bool eof_ = false;
    std::uint64_t read_ = 0;
    std::size_t max_line_ = kNoLineLimit;
    bool last_cut_ = false;
    bool skipping_ = false;  // dropping the rest of a cut line

    // Finishing: asked by another thread through the wake pipe.
    int wake_read_ = -1, wake_write_ = -1;
    std::mutex finish_mutex_;
    std::optional<std::chrono::steady_clock::time_point> finish_deadline_;
    bool finishing_ = false;       // reading thread's view
    bool cut_off_ = false;         // ended by the deadline, not by end of file
    std::uint64_t must_read_ = 0;  // bytes the reader reads whatever the deadline
    std::chrono::steady_clock::time_point deadline_;
};

// A started child. The destructor closes the pipe ends but neither waits nor
// kills (a kept tree, though, ends with its control socket); call wait() (or
// detach()) to reap it.
class Child {
public:
    static Result<std::unique_ptr<Child>> spawn(const Spec& spec);
    ~Child();

    pid_t pid() const { return pid_; }
    // The program's own id: the kept program's under a keeper, else pid().
    pid_t program_pid() const { return program_pid_; }
    // Pipe ends, -1 when not piped. take_* hands ownership to the caller.
    int stdin_fd() const { return in_; }
    int take_stdout();
    int take_stderr();
    void close_stdin();

    // Blocks until the child ends and reaps it.
    Result<ExitStatus> wait();
    // Blocks until the child has exited without reaping it: its id and its
    // group id stay reserved, so a kill in the meantime still reaches the
    // group. wait() then collects the status.
    Result<ExitStatus> wait_exit_keep();
    // Non-blocking; nullopt while it runs.
    std::optional<ExitStatus> try_wait();
    bool reaped() const { return reaped_; }

    // Sends sig to the child's process group (when it has its own) or to the
    // child; does nothing once the child was reaped. A kept tree is ended
    // whole instead (SIGKILL to each of its processes), whatever sig.
    Status kill(int sig);

    // Leaves the child to a background reaper (a kept tree ends here).
    void detach();

private:
    Child() = default;
    pid_t pid_ = -1;
    pid_t program_pid_ = -1;
    bool own_group_ = false;
    int control_ = -1;                  // a keeper's control socket: closing it ends the tree
    std::atomic<bool> reaped_ = false;  // guarded by wait_mutex_ for writes
    std::optional<ExitStatus> status_;
    int in_ = -1, out_ = -1, err_ = -1;
    mutable std::mutex* wait_mutex_ = nullptr;
};

// Starts a program without waiting; a background thread reaps it.
Status spawn_detached(const Spec& spec);

// Looks a bare program name up in a PATH value (":"-separated); returns the
// first executable regular file.
std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::string& path_value);

}  // namespace corvanta::process
