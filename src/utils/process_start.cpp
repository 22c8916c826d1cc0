#include "utils/process_start.hpp"

#include <csignal>

#include <openssl/crypto.h>

namespace utils::process_start {

namespace {

// Doing nothing is the point: the write that raised the signal returns EPIPE.
void on_broken_pipe(int /*signo*/) {}

}  // namespace

bool load_crypto_configuration() {
    return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                               nullptr) == 1;
}

void ignore_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    sigemptyset(&action.sa_mask);
    // A call that another thread was blocked in when the signal came resumes.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace utils::process_start
