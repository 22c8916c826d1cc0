#pragma once
// The scanning thread's PCRE2 match context (scanning limits: match limit 1,000,000,
// depth limit 200,000), used by the signature checks of the per-file pipeline.
//
// Threads: each thread gets its own context, made on first use and freed when the
// thread ends. The reference is valid for the thread's lifetime and must not be
// handed to another thread; within the thread, one match at a time uses it.

#include "pcre2_utils/pcre2_utils.hpp"

namespace scanner {

// An allocation failure on first use is fatal, as for every per-thread context.
pcre2_utils::Pcre2MatchContext& scanning_context();

}  // namespace scanner
