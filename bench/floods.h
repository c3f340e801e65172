// Hostile loads: floods that a daemon must survive while still answering a
// probe client quickly, and bounding the memory and fds it holds.
//
//   F1         fd flood: three clients loop on empty-query SearchItems while
//              another pipelines 5,000 no-reply OpenSession calls, each
//              carrying 16 unix fds in its variant.
//   F2         ten rounds of 4 parallel empty-query searches.
//   F3-search  one client keeps 4 empty-query searches in flight for 5 s.
//   F3-create  four CreateItem calls of 100,000 attributes each in flight.
//   F4         1,000 connections send 20 calls each (3 of them empty-query
//              searches) and close with the replies unread; then a fresh
//              client searches.
//   F5-oversize  one Peer.Ping of 2^27 - 8 bytes, which the bus makes
//              longer than a message may be by adding its SENDER field.
//   F6-huge1, F6-huge4  one CreateItem of about 110 MB (2,000,000
//              attributes, a 60 MiB secret) from 1 and from 4 callers at once.
//   F7-burst   1,000 callers each send one empty-query search at once.
//   F8-departed  3 rounds of 1,000 connections pipeline 20 calls each (4 of
//              them CreateItem) and close unread; how many were stored.
//   F9-F12     callers within their shares, and crafted keys: see
//              fairness_floods.h.
//
// F4-F12 carry the targets of their shape, printed beside the figures (and,
// for F9-F11, the figures the target compares, side by side).
//
// Throughout, a probe client on a connection of its own makes one call at a
// time, Peer.Ping and ReadAlias in turn; a second one pings the reference
// server (o.reference_dest), which no flood calls, for the bus's own stalls
// at the same moments; and a sampler reads the daemon's RSS and fd count
// every 10 ms. Each flood writes one row to o.flood_csv.
#pragma once

#include "bench/options.h"

namespace bench {

/// Runs o.flood against the daemon o.daemon_pid, whose store the caller has
/// filled. Exit status: 0, 1 when it could not run, 4 when the daemon lost
/// its name.
int RunFlood(const Options& o);

}  // namespace bench
