// A line relay reduced to what every relay of standard input to the app must
// do: one thread and one libcurl multi handle, standard input in the same
// poll as the exchanges, no limits, checks or cancellation. It is not a
// product: the bench runs it to show what the work itself costs, apart from
// any way of dividing it between threads. Small requests only: it keeps a
// reply whole in memory and is not tuned for large ones.
#pragma once

namespace qm::bench {

// Reads lines from standard input and posts each to the app at once, as
// PostMCP does (address in QM_BENCH_PORT, key in QUORBIT_API_KEY), a new
// connection for each; writes each reply as a line when it is complete, in
// the order they complete.
// Returns the exit status once the input has ended and every reply is out.
int OneThreadRelayMain();

}  // namespace qm::bench
