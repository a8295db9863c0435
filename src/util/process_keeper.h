// The keeper of a child's process tree: the body of the small program
// `corvanta-keeper`, which process::Child starts for a Spec with keep_tree
// and which starts the real program as its own child.
//
// The keeper is a child subreaper, so whatever the program starts stays
// below it, also a process that began a session of its own or whose parent
// ended. It ends the whole tree (SIGKILL to every process below it, until
// none is left, all reaped):
// - when the program exits; the keeper then exits as the program did;
// - when its control socket (descriptor 3) reads anything or reaches its end:
//   the parent asked, or the parent ended, even by SIGKILL or a crash, since
//   the parent's end of the socket is held by that process alone and closes
//   with it. The keeper then ends by SIGKILL itself;
// - on SIGTERM, SIGINT or SIGHUP, as on a request.
// A signal to the parent's thread or a thread's end plays no part.
//
// Usage: corvanta-keeper PROGRAM ARGV0 [ARG...]; PROGRAM is a path. Right
// after the start the keeper writes one int32 to the control socket: the
// program's process id, or the negated errno of a start that failed (then it
// exits with status 127). Its own standard streams are the program's; it
// keeps none of them open itself.
#pragma once

namespace corvanta::process {

inline constexpr int kKeeperControlFd = 3;

int keeper_main(int argc, char** argv);

}  // namespace corvanta::process
