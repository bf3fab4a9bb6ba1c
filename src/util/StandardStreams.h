// The three standard streams, made sure of before a program opens anything.
#ifndef MOCK_MARKET_STANDARD_STREAMS_H_
#define MOCK_MARKET_STANDARD_STREAMS_H_

// Opens /dev/null in place of any standard stream (0, 1, 2) that the
// program was started without. Called first thing in main, before anything
// else takes a descriptor: otherwise the next socket or signalfd would
// take the free number, and the program would read its own connection, or
// send its output or its log to a peer. False when a stream could not be
// made sure of; the program then cannot trust its descriptors and ends.
bool openMissingStandardStreams();

#endif  // MOCK_MARKET_STANDARD_STREAMS_H_
