/*
 * Runs cloud_preprocess over files in a temporary directory with local fakes of its two services.
 * The path under test reads and hashes each listed file, asks the hash check about the distinct
 * digests, then asks the clean-copy lookup about those still open, and returns one state per path
 * that got an answer. The fakes keep the digests they were asked about, so tests can show what was
 * never sent as well as what came back. The last test changes the files between the two requests.
 */
#include "purivo/cloud_preprocess.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_cleaner_cloud.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"
#include "utils/unique_fd.hpp"

namespace cloud_preprocess_test {

namespace fs = std::filesystem;
using purivo::CloudFileState;

// A fake of both services: the hash check answers from `cas_black`, `cas_white` and
// `cas_vulnerable` (digests), the clean-copy lookup offers "clean-<digest>" and
// "patch-<digest>" for every digest asked about.
struct FakeCloud {
    std::set<std::string> cas_black, cas_white, cas_vulnerable;
    // Appended to in the order asked and across requests, so a digest sent twice shows up twice.
    std::vector<std::string> cas_asked, lookup_asked;
    int cas_status = 200;
    std::mutex mutex;
    // Declared last so that the sets, lists and mutex its handler uses exist before it can answer
    // and go only after it has gone. The handler holds this object's address, so the fake must not
    // be moved or copied.
    support::FakeHttpServer server{[this](const support::FakeHttpRequest& r) { return answer(r); }};

    support::FakeHttpAnswer answer(const support::FakeHttpRequest& r) {
        std::lock_guard lock(mutex);
        const auto hashes = nlohmann::json::parse(r.body).at("hashes").get<std::vector<std::string>>();
        if (r.path == "/api/hashes/check") {
            // Noted before the status is applied, so a refused check still counts as asked.
            cas_asked.insert(cas_asked.end(), hashes.begin(), hashes.end());
            if (cas_status != 200) return {.status = cas_status, .body = "{}"};
            nlohmann::json result = {{"white", nlohmann::json::array()}, {"black", nlohmann::json::array()},
                                     {"verdicts_black", nlohmann::json::array()},
                                     {"vulnerable", nlohmann::json::array()},
                                     {"vulnerable_vulnerability_ids", nlohmann::json::array()}};
            // The answer names hashes by their position in the request, and the verdict and id
            // lists run in step with black and vulnerable. For [x, y] with only y black, black is
            // [1] and verdicts_black holds one entry.
            for (std::size_t i = 0; i < hashes.size(); ++i) {
                if (cas_white.contains(hashes[i])) result["white"].push_back(i);
                if (cas_black.contains(hashes[i])) {
                    result["black"].push_back(i);
                    result["verdicts_black"].push_back("SMW-BLACK");
                }
                if (cas_vulnerable.contains(hashes[i])) {
                    result["vulnerable"].push_back(i);
                    // One list of ids per vulnerable hash, so a list goes in here and not a bare
                    // string.
                    result["vulnerable_vulnerability_ids"].push_back({"CVE-9"});
                }
            }
            return {.body = nlohmann::json{{"result", result}}.dump()};
        }
        // Every other path counts as the clean-copy lookup.
        lookup_asked.insert(lookup_asked.end(), hashes.begin(), hashes.end());
        nlohmann::json result = nlohmann::json::object(), patches = nlohmann::json::object();
        for (const auto& h : hashes) {
            result[h] = "clean-" + h;
            patches[h] = "patch-" + h;
        }
        return {.body = nlohmann::json{{"result", result}, {"patches", patches}}.dump()};
    }
};

// Both clients talk to the one fake, which tells them apart by path. A test passes a null pointer
// in place of a client to leave its service out.
struct Clients {
    std::optional<purivo::cloud_cas::CasClient> cas;
    std::optional<purivo::cloud_clean::CloudAvClient> cloudav;
    explicit Clients(const FakeCloud& cloud)
        : cas(purivo::cloud_cas::CasClient::create(cloud.server.url())),
          cloudav(purivo::cloud_clean::CloudAvClient::create(
              cloud.server.url(), "tok", {.read_token = [] { return std::optional<std::string>(); }})) {}
};

// 15 * 1024 * 1024 = 15728640 bytes, far above the few bytes the tests write, so size rules
// nothing out.
constexpr std::uint64_t NO_CAP = 15u << 20;

TEST(CloudPreprocess, IdenticalContentIsAskedOnceAndEveryPathGetsTheAnswer) {
    support::TempDir dir;
    const auto a = (dir.path() / "a.php").string(), b = (dir.path() / "b.php").string();
    support::write_file(a, "<?php same();");
    support::write_file(b, "<?php same();");
    const auto digest = utils::sha256_hex("<?php same();");
    FakeCloud cloud;
    cloud.cas_vulnerable.insert(digest);
    Clients clients(cloud);
    support::LogCapture log;
    const std::vector<std::string> work{a, b};
    const auto states = purivo::cloud_preprocess(work, NO_CAP, &*clients.cas, &*clients.cloudav);

    // A single digest in each list: two paths with equal bytes are joined before asking, and the
    // answer is given back to both.
    EXPECT_EQ(cloud.cas_asked, std::vector<std::string>{digest});
    EXPECT_EQ(cloud.lookup_asked, std::vector<std::string>{digest});
    const CloudFileState expected{.vulnerability_ids = {"CVE-9"},
                                  .clean_hash = "clean-" + digest,
                                  .patch_hash = "patch-" + digest,
                                  .vulnerable = true,
                                  .hash = digest};
    ASSERT_EQ(states.size(), 2U);
    EXPECT_EQ(states.at(a), expected);
    EXPECT_EQ(states.at(b), expected);
    EXPECT_TRUE(log.has_message("Cloud preprocessing 2 files...")) << log.lines();
    EXPECT_TRUE(log.has_message("CAS preprocessing: 2 states from 1 unique hashes")) << log.lines();
    EXPECT_TRUE(log.has_message("CloudAV preprocessing: 2 total states")) << log.lines();
}

TEST(CloudPreprocess, OnlyFilesWithoutAFinalVerdictAndNoElfGoToTheCleanCopyLookup) {
    support::TempDir dir;
    // The ELF literal is split because E is a hex digit and would be read as part of the 7f
    // escape; the length 6 covers 7f, E, L, F, 02 and 01.
    const std::map<std::string, std::string> contents = {
        {"black.php", "black"}, {"white.php", "white"}, {"white_vuln.php", "white-vuln"},
        {"unknown.php", "unknown"}, {"elf.bin", std::string("\x7f" "ELF\x02\x01", 6)}};
    std::vector<std::string> work;
    for (const auto& [name, content] : contents) {
        support::write_file(dir.path() / name, content);
        work.push_back((dir.path() / name).string());
    }
    FakeCloud cloud;
    cloud.cas_black.insert(utils::sha256_hex("black"));
    cloud.cas_white = {utils::sha256_hex("white"), utils::sha256_hex("white-vuln")};
    cloud.cas_vulnerable.insert(utils::sha256_hex("white-vuln"));
    Clients clients(cloud);
    const auto states = purivo::cloud_preprocess(work, NO_CAP, &*clients.cas, &*clients.cloudav);

    EXPECT_EQ(cloud.cas_asked.size(), 5U);
    // Black is final and so is plain white, but a white file that is also vulnerable may still
    // have a patch. The ELF file is left out by its content, as the check had no answer for it.
    EXPECT_EQ(std::set<std::string>(cloud.lookup_asked.begin(), cloud.lookup_asked.end()),
              (std::set<std::string>{utils::sha256_hex("white-vuln"), utils::sha256_hex("unknown")}));
    const auto& black = states.at((dir.path() / "black.php").string());
    EXPECT_TRUE(black.black);
    EXPECT_EQ(black.verdict, "SMW-BLACK");
    EXPECT_EQ(black.hash, utils::sha256_hex("black"));
    EXPECT_FALSE(black.clean_hash.has_value());
    EXPECT_TRUE(states.at((dir.path() / "white.php").string()).white);
    EXPECT_TRUE(states.at((dir.path() / "white_vuln.php").string()).patch_hash.has_value());
    EXPECT_TRUE(states.at((dir.path() / "unknown.php").string()).clean_hash.has_value());
    // The ELF file was asked about and answered nothing: no state.
    EXPECT_FALSE(states.contains((dir.path() / "elf.bin").string()));
}

TEST(CloudPreprocess, TargetsThatAreNotPlainReadableContentAreNeverSent) {
    support::TempDir dir;
    const auto real = dir.path() / "real.php";
    support::write_file(real, "<?php real();");
    support::write_file(dir.path() / "empty.php", "");
    fs::create_symlink(real, dir.path() / "link.php");
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.php").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "dir.php");
    support::write_file(dir.path() / "big.php", std::string(101, 'b'));
    support::write_file(dir.path() / "edge.php", std::string(100, 'e'));
    std::vector<std::string> work;
    // missing.php is never created. link.php points to a readable file, so it is left out for
    // being a link.
    for (const char* name : {"empty.php", "link.php", "fifo.php", "dir.php", "missing.php", "big.php", "edge.php"}) {
        work.push_back((dir.path() / name).string());
    }
    FakeCloud cloud;
    Clients clients(cloud);
    // With the cap at 100, big.php at 101 bytes is over it and edge.php at 100 is not.
    const auto states = purivo::cloud_preprocess(work, 100, &*clients.cas, &*clients.cloudav);
    // Only the file of exactly the size limit is asked about.
    EXPECT_EQ(cloud.cas_asked, std::vector<std::string>{utils::sha256_hex(std::string(100, 'e'))});
    EXPECT_EQ(cloud.lookup_asked, cloud.cas_asked);
    EXPECT_EQ(states.size(), 1U);
}

TEST(CloudPreprocess, AFailingHashCheckStillLeavesTheCleanCopyLookup) {
    support::TempDir dir;
    const auto a = (dir.path() / "a.php").string();
    support::write_file(a, "x");
    FakeCloud cloud;
    // The check gives no verdicts at all, so the file stays open and the lookup decides its state
    // alone.
    cloud.cas_status = 503;
    Clients clients(cloud);
    const std::vector<std::string> work{a};
    const auto states = purivo::cloud_preprocess(work, NO_CAP, &*clients.cas, &*clients.cloudav);
    EXPECT_EQ(cloud.lookup_asked, std::vector<std::string>{utils::sha256_hex("x")});
    ASSERT_TRUE(states.contains(a));
    EXPECT_FALSE(states.at(a).black);
    EXPECT_EQ(states.at(a).clean_hash, "clean-" + utils::sha256_hex("x"));
}

TEST(CloudPreprocess, WithoutClientsNothingIsReadOrLogged) {
    support::TempDir dir;
    const auto a = (dir.path() / "a.php").string();
    support::write_file(a, "x");
    support::LogCapture log;
    const std::vector<std::string> work{a};
    // With nobody to ask, the pass ends before its opening message.
    EXPECT_TRUE(purivo::cloud_preprocess(work, NO_CAP, nullptr, nullptr).empty());
    EXPECT_EQ(log.lines(), "");
}

TEST(CloudPreprocess, OnlyOneClientAsksOnlyItsService) {
    support::TempDir dir;
    const auto a = (dir.path() / "a.php").string();
    support::write_file(a, "y");
    FakeCloud cloud;
    cloud.cas_black.insert(utils::sha256_hex("y"));
    Clients clients(cloud);
    const std::vector<std::string> work{a};
    // The digest is black to the hash check, but without that client nobody says so and the lookup
    // is asked.
    auto states = purivo::cloud_preprocess(work, NO_CAP, nullptr, &*clients.cloudav);
    EXPECT_TRUE(cloud.cas_asked.empty());
    EXPECT_EQ(states.at(a).clean_hash, "clean-" + utils::sha256_hex("y"));
    states = purivo::cloud_preprocess(work, NO_CAP, &*clients.cas, nullptr);
    // Still the one digest from the first pass; this pass added none.
    EXPECT_EQ(cloud.lookup_asked.size(), 1U);
    EXPECT_TRUE(states.at(a).black);
}

// Names that are, or become once hashed, a link to a device or to a FIFO that a
// writer holds, or such a FIFO itself: none of them is opened for reading, nothing
// is read from the FIFOs and the pass ends. The swap comes while the services are
// asked, after every file was hashed and before the clean-copy lookup.
TEST(CloudPreprocess, NoDeviceOrFifoUnderAListedNameIsOpened) {
    support::TempDir dir;
    // A device node of the test's own where the machine allows one: nobody else opens it.
    fs::path device = dir.path() / "zero";
    // Making a device node needs privileges; without them the shared /dev/zero stands in, and it
    // is left unwatched because other processes open it.
    const bool own_device = ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
    if (!own_device) device = "/dev/zero";
    const std::string queued = "\x7f" "ELF queued by the writer";
    struct Fifo {
        fs::path path;
        utils::UniqueFd writer;
    };
    std::vector<Fifo> fifos;
    for (const char* name : {"pipe-1", "pipe-2", "pipe-3"}) {
        Fifo f{dir.path() / name, {}};
        ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
        // Opening both ways succeeds on Linux without waiting for a partner and keeps a writer
        // present, so a reader would find no end of file.
        f.writer.reset(::open(f.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(f.writer.valid());
        ASSERT_EQ(::write(f.writer.get(), queued.data(), queued.size()), static_cast<ssize_t>(queued.size()));
        fifos.push_back(std::move(f));
    }
    const utils::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // Set after the test's own opens and writes, which would otherwise be events. A watch follows
    // the file and not its name, so it holds through the rename below and also catches an open
    // through a link.
    for (const Fifo& f : fifos) ASSERT_GE(::inotify_add_watch(watch.get(), f.path.c_str(), IN_OPEN | IN_ACCESS), 0);
    if (own_device) {
        ASSERT_GE(::inotify_add_watch(watch.get(), device.c_str(), IN_OPEN | IN_ACCESS), 0);
    }

    const auto www = dir.path() / "www";
    fs::create_directory(www);
    std::vector<std::string> work;
    for (const char* name : {"to-fifo.php", "fifo.php", "to-device.php"}) {
        support::write_file(www / name, std::string("<?php ") + name + ";\n");
        work.push_back((www / name).string());
    }
    fs::create_symlink(fifos[2].path, www / "link-to-fifo.php");
    fs::create_symlink(device, www / "link-to-device.php");
    work.push_back((www / "link-to-fifo.php").string());
    work.push_back((www / "link-to-device.php").string());

    support::FakeCleanerCloud cloud;
    // By now the three plain files are hashed. One becomes a link to a FIFO, one the FIFO itself,
    // one a link to the device; a second look at their content before the lookup would open them.
    cloud.on_hash_check([&] {
        fs::remove(www / "to-fifo.php");
        fs::create_symlink(fifos[0].path, www / "to-fifo.php");
        fs::rename(fifos[1].path, www / "fifo.php");
        fs::remove(www / "to-device.php");
        fs::create_symlink(device, www / "to-device.php");
    });
    auto cas = purivo::cloud_cas::CasClient::create(cloud.url());
    auto cloudav = purivo::cloud_clean::CloudAvClient::create(cloud.url(), "tok",
                                                              {.read_token = [] { return std::optional<std::string>(); }});
    ASSERT_TRUE(cas && cloudav);
    (void)purivo::cloud_preprocess(work, NO_CAP, &*cas, &*cloudav);

    // The three files as they were hashed, and no link, were asked about.
    EXPECT_EQ(cloud.checked().size(), 3u);
    EXPECT_EQ(cloud.looked_up(), cloud.checked()) << "none of them was an ELF file when it was read";
    // Before the test's own reads below, which the watch would see.
    alignas(struct inotify_event) char events[4096];
    // The descriptor does not block, so a negative result means that no event is waiting.
    EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "a FIFO or the device was opened";
    for (const Fifo& f : fifos) {
        // One byte more than was queued, so both missing and added bytes change the count.
        std::string left(queued.size() + 1, '\0');
        EXPECT_EQ(::read(f.writer.get(), left.data(), left.size()), static_cast<ssize_t>(queued.size())) << f.path;
        EXPECT_EQ(left.substr(0, queued.size()), queued) << f.path;
    }
}

}  // namespace cloud_preprocess_test
