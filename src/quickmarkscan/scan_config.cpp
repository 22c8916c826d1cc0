/*
 * Defers building a signature set until it is asked for: copies of a handle point at one inner
 * state, whose once_flag lets the first get() fill the set while racing callers wait.
 */
#include "quickmarkscan/scan_config.hpp"

#include <mutex>
#include <utility>

namespace quickmarkscan::config {

struct LoadedSignaturesInner {
    std::once_flag once;
    LoadedSignatures::Loader loader;
    SignatureSet set;
};

const SignatureSet& empty_signatures() {
    static const SignatureSet empty;
    return empty;
}

LoadedSignatures LoadedSignatures::lazy(Loader loader) {
    LoadedSignatures handle;
    handle.inner_ = std::make_shared<LoadedSignaturesInner>();
    handle.inner_->loader = std::move(loader);
    return handle;
}

const SignatureSet& LoadedSignatures::get() const {
    if (!inner_) return empty_signatures();
    // If the loader throws, call_once leaves the flag unset, so the next get() runs the loader
    // again.
    std::call_once(inner_->once, [this] {
        if (inner_->loader) inner_->set = inner_->loader();
        inner_->loader = nullptr;  // the engines it may hold are not needed any more
    });
    return inner_->set;
}

}  // namespace quickmarkscan::config
