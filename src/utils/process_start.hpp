#pragma once
// What each program does to its process first, before it starts a thread or runs
// anything a scanned file controls:
//
//   int main(int argc, char** argv) {
//       utils::process_start::ignore_broken_pipes();
//       if (!utils::process_start::load_crypto_configuration()) ...warn...
//
// Both act on process-wide state and are meant for the main thread at start-up.

namespace utils::process_start {

// Loads OpenSSL's configuration file (OPENSSL_CONF or the system's openssl.cnf) now,
// once for the process. Left to itself the library reads it on the first digest or
// cipher, which may be a sandbox run's on a worker thread: the sandbox never reads a
// host file. False when the library could not be initialised (its digests would fail
// later too).
bool load_crypto_configuration();

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of
// ending the process with SIGPIPE: `malvex ... | head` still writes its reports and
// ends with the scan's own status. A program run from here gets the default action
// back (a caught signal's handler is reset on exec, an ignored one would not be).
void ignore_broken_pipes();

}  // namespace utils::process_start
