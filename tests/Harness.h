// Test harness: runs the real mock-market binary as a child process with
// its standard streams on pipes or on a terminal, against a TCP peer on
// loopback that the test scripts. Every wait has a time limit, so a fault
// fails a test instead of hanging it, and no process a test started
// outlives it. This header brings in every part:
//   Basics.h       limits of waits, deadlines, temporary directories, cases;
//   Sockets.h      the listener and connections of a scripted peer;
//   Processes.h    the client and other children, and their process groups;
//   ProcessInfo.h  what /proc tells of a running process;
//   Terminals.h    the client on a pseudo-terminal, and in a tmux window;
//   Session.h      sessions scripted step by step, and their transcripts;
//   AnsweringPeer.h  a peer that answers whatever comes;
//   TypedSession.h   keys, and sessions typed at a terminal;
//   Stubs.h        quarnel-stub under test, its log, and its answers.
#ifndef MOCK_MARKET_TESTS_HARNESS_H_
#define MOCK_MARKET_TESTS_HARNESS_H_

#include "AnsweringPeer.h"
#include "Basics.h"
#include "ProcessInfo.h"
#include "Processes.h"
#include "Session.h"
#include "Sockets.h"
#include "Stubs.h"
#include "Terminals.h"
#include "TypedSession.h"

#endif  // MOCK_MARKET_TESTS_HARNESS_H_
