/*
 * Keeps tables keyed by SHA-256 digest, filled from the file contents a test registers, and
 * answers HTTP requests from them. Each request enters at answer() on a server thread, which picks
 * the download, hash check or lookup handler by method and path; the handler logs what was asked
 * and builds the reply from the tables as they stand at that moment, so contents must be
 * registered before the request that should see them. One mutex guards tables and logs. The two
 * reply builders take the tables as arguments and lock nothing themselves.
 */
#include "support/fake_cleaner_cloud.hpp"
#include "utils/digest.hpp"

#include <utility>

#include <nlohmann/json.hpp>


namespace support {

namespace {

using json = nlohmann::json;

constexpr std::string_view FAKE_CLOUD_FILE_PREFIX = "/api/v2/hashes/file/";

}  // namespace

// Unknown digests appear in no list, and a digest repeated in `hashes` is reported at each of its
// positions. With hashes A, B, C, where A is black without a verdict and C is black with "X", the
// first pass adds position 2 and the second adds 0: "black" is [2,0] and "verdicts_black" is
// ["X"].
std::string hash_check_reply(const std::vector<std::string>& hashes,
                             const std::map<std::string, std::optional<std::string>>& black,
                             const std::set<std::string>& white,
                             const std::map<std::string, std::vector<std::string>>& vulnerable) {
    // Explicit arrays make an empty list go out as [] and not as null.
    json result = {{"white", json::array()},
                   {"black", json::array()},
                   {"verdicts_black", json::array()},
                   {"vulnerable", json::array()},
                   {"vulnerable_vulnerability_ids", json::array()}};
    // A verdict list shorter than the black list leaves the later ones without one,
    // so black digests with a verdict go first.
    for (const bool with_verdict : {true, false}) {
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            const auto it = black.find(hashes[i]);
            if (it == black.end() || it->second.has_value() != with_verdict) continue;
            result["black"].push_back(i);
            if (with_verdict) result["verdicts_black"].push_back(*it->second);
        }
    }
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (white.contains(hashes[i])) result["white"].push_back(i);
        // The lists are not exclusive: one position can be black, white and vulnerable at once.
        // Both pushes stay together so that the ids at index n belong to the position at index n.
        if (const auto it = vulnerable.find(hashes[i]); it != vulnerable.end()) {
            result["vulnerable"].push_back(i);
            result["vulnerable_vulnerability_ids"].push_back(it->second);
        }
    }
    return json{{"result", result}}.dump();
}

// Digests without an entry are left out rather than sent as null, and a repeated digest collapses
// into one key.
std::string clean_lookup_reply(const std::vector<std::string>& hashes, const std::map<std::string, std::string>& clean,
                               const std::map<std::string, std::string>& patch) {
    json result = json::object();
    json patches = json::object();
    for (const auto& hash : hashes) {
        if (const auto it = clean.find(hash); it != clean.end()) result[hash] = it->second;
        if (const auto it = patch.find(hash); it != patch.end()) patches[hash] = it->second;
    }
    return json{{"result", result}, {"patches", patches}}.dump();
}

// The server starts accepting during this initialisation, so the tables and the mutex must be
// declared before server_ to exist by then.
FakeCleanerCloud::FakeCleanerCloud() : server_([this](const FakeHttpRequest& r) { return answer(r); }) {}

void FakeCleanerCloud::black(std::string_view content, std::optional<std::string> verdict) {
    std::lock_guard lock(mutex_);
    // Being in the map is what marks a digest black; an empty optional still makes an entry, one
    // without a verdict. A second call for the same content replaces the verdict.
    black_[utils::sha256_hex(content)] = std::move(verdict);
}

void FakeCleanerCloud::white(std::string_view content) {
    std::lock_guard lock(mutex_);
    white_.insert(utils::sha256_hex(content));
}

void FakeCleanerCloud::vulnerable(std::string_view content, std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    vulnerable_[utils::sha256_hex(content)] = std::move(ids);
}

// Two steps joined by the copy's digest: clean_ leads from the content to that digest, and files_
// from the digest to the bytes a later download returns.
void FakeCleanerCloud::clean_copy(std::string_view content, std::string_view copy) {
    std::lock_guard lock(mutex_);
    const std::string digest = utils::sha256_hex(copy);
    clean_[utils::sha256_hex(content)] = digest;
    files_[digest] = std::string(copy);
}

void FakeCleanerCloud::patch(std::string_view content, std::string_view patched) {
    std::lock_guard lock(mutex_);
    const std::string digest = utils::sha256_hex(patched);
    patch_[utils::sha256_hex(content)] = digest;
    // Patches share files_ with clean copies, so download() serves both alike.
    files_[digest] = std::string(patched);
}

// Replaces an earlier clean_copy() offer for the same content. Downloading the offered digest
// gives 404 unless its bytes were registered by another call or an answer is queued.
void FakeCleanerCloud::offer_clean_digest(std::string_view content, std::string offered) {
    std::lock_guard lock(mutex_);
    clean_[utils::sha256_hex(content)] = std::move(offered);
}

// `digest` is used as given, not hashed, and must equal the last part of the download path.
// Several answers for one digest are used up in the order queued.
void FakeCleanerCloud::queue_download(const std::string& digest, FakeHttpAnswer answer) {
    std::lock_guard lock(mutex_);
    queued_[digest].push_back(std::move(answer));
}

void FakeCleanerCloud::accepted_token(std::string token) {
    std::lock_guard lock(mutex_);
    accepted_token_ = std::move(token);
}

void FakeCleanerCloud::on_hash_check(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_hash_check_ = std::move(hook);
}

std::vector<std::string> FakeCleanerCloud::checked() const {
    std::lock_guard lock(mutex_);
    return checked_;
}

std::vector<std::string> FakeCleanerCloud::looked_up() const {
    std::lock_guard lock(mutex_);
    return looked_up_;
}

std::vector<std::string> FakeCleanerCloud::downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
}

std::vector<std::string> FakeCleanerCloud::download_tokens() const {
    std::lock_guard lock(mutex_);
    return download_tokens_;
}

// Reads the server's own log, so it does not take mutex_. Requests answered with 400 or 404 are
// included.
std::vector<std::string> FakeCleanerCloud::request_paths() const {
    std::vector<std::string> paths;
    for (const FakeHttpRequest& request : server_.requests()) paths.push_back(request.path);
    return paths;
}

FakeHttpAnswer FakeCleanerCloud::answer(const FakeHttpRequest& request) {
    // Downloads are routed before the body is parsed, since they carry no JSON and would otherwise
    // end as 400.
    if (request.method == "GET" && request.path.starts_with(FAKE_CLOUD_FILE_PREFIX)) return download(request);
    std::vector<std::string> hashes;
    try {
        // Malformed JSON, a missing "hashes" and an element of the wrong type all throw types
        // derived from json::exception. This comes before the path check, so a bad body on an
        // unknown path gives 400, not 404.
        hashes = json::parse(request.body).at("hashes").get<std::vector<std::string>>();
    } catch (const json::exception&) {
        return {.status = 400, .body = R"({"error":"bad request"})"};
    }
    if (request.path == "/api/hashes/check") {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            // The hook is copied out and run without the lock, because it may call this object's
            // methods and std::mutex cannot be locked twice by one thread. Running before
            // hash_check(), it can still change this very reply.
            hook = on_hash_check_;
        }
        if (hook) hook();
        return hash_check(hashes);
    }
    if (request.path == "/api/v2/hashes/clean") return lookup(hashes);
    return {.status = 404, .body = "{}"};
}

FakeHttpAnswer FakeCleanerCloud::hash_check(const std::vector<std::string>& hashes) {
    std::lock_guard lock(mutex_);
    checked_.insert(checked_.end(), hashes.begin(), hashes.end());
    return {.body = hash_check_reply(hashes, black_, white_, vulnerable_)};
}

FakeHttpAnswer FakeCleanerCloud::lookup(const std::vector<std::string>& hashes) {
    std::lock_guard lock(mutex_);
    looked_up_.insert(looked_up_.end(), hashes.begin(), hashes.end());
    return {.body = clean_lookup_reply(hashes, clean_, patch_)};
}

// The request is logged before it is judged, so refused and unknown downloads count too. The token
// is checked next, which means a 401 does not use up a queued answer.
FakeHttpAnswer FakeCleanerCloud::download(const FakeHttpRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string digest = request.path.substr(FAKE_CLOUD_FILE_PREFIX.size());
    downloads_.push_back(digest);
    // A missing header is logged as an empty string, keeping download_tokens_ aligned with
    // downloads_ index by index.
    const std::string token = request.header("X-Auth").value_or("");
    download_tokens_.push_back(token);
    if (accepted_token_ && token != *accepted_token_) return {.status = 401, .body = "{}"};
    // A drained queue stays in the map, hence the empty check; after the last queued answer,
    // downloads fall back to files_.
    if (auto it = queued_.find(digest); it != queued_.end() && !it->second.empty()) {
        FakeHttpAnswer next = std::move(it->second.front());
        it->second.pop_front();
        return next;
    }
    const auto it = files_.find(digest);
    if (it == files_.end()) return {.status = 404, .body = "{}"};
    return {.body = it->second, .content_type = "application/octet-stream"};
}

}  // namespace support
