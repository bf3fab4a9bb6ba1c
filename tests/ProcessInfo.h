// What /proc tells of a running process.
#ifndef MOCK_MARKET_TESTS_PROCESS_INFO_H_
#define MOCK_MARKET_TESTS_PROCESS_INFO_H_

#include <sys/types.h>

#include <vector>

namespace harness {

// Its current system call's number; -1 when it cannot be read.
long currentSyscall(pid_t pid);
// Its state letter ('R', 'S', 'T', 'Z', ...); '?' when it cannot be read,
// as when there is no such process.
char processState(pid_t pid);
// Its resident memory in KiB; 0 when it cannot be read.
long residentKib(pid_t pid);
// The CPU time it has used, in clock ticks.
long cpuTicks(pid_t pid);
// The descriptors it has open, by number; none when that cannot be read.
std::vector<int> openDescriptors(pid_t pid);
// Whether it has ended: there is no such process, or it is a zombie that
// nobody has reaped yet.
bool hasEnded(pid_t pid);
// The processes it started that are still its children.
std::vector<pid_t> childrenOf(pid_t pid);
// Whether it has `signal` waiting: sent, not yet taken. (While the client
// edits a line, its signals wait until it reads them.)
bool hasPending(pid_t pid, int signal);

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_PROCESS_INFO_H_
