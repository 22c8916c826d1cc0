// What every cloud client logs of a server that echoes the request: a front end's
// error page or a debugging proxy writes the request's headers and target back,
// JSON-escaped, and adds line feeds of its own. None of the tokens the request
// carried may reach the log in any form, and the server's line feeds may not start
// log lines.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cis/batch.hpp"
#include "cloud/cis/client.hpp"
#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudscan/client.hpp"
#include "support/cloudonly_wire.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace server_text_log_test {

using namespace std::chrono_literals;
namespace wire = support::cloudonly_wire;

// The server identity and the agent's tokens, each with characters that JSON and
// %-encoding write in other forms.
constexpr std::string_view SERVER_ID = "srv/Tok+1";
constexpr std::string_view XAUTH = "x/auth+2\"q";
constexpr std::string_view JWT = "hdr-1.pay_2.sig-3";  // what the per-file client reads from its token file

constexpr std::string_view FORGED = "WARN forged: a line of the server's making";

std::string json_escaped(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The request as the server writes it back: its identity headers and the identity
// in its query, JSON-escaped (the query also as it came), then a line feed and a
// line of its own.
std::string echo_of(const support::FakeHttpRequest& r) {
    std::string text;
    for (const std::string_view name : {"X-Server-ID", "X-Auth"}) {
        if (const auto value = r.header(name)) text += std::string(name) + ": " + json_escaped(*value) + " ";
    }
    if (const auto at = r.target.find("server_id="); at != std::string::npos) {
        const std::string raw = r.target.substr(at + 10, r.target.find('&', at) - at - 10);
        text += "server_id: " + json_escaped(percent_decoded(raw)) + " (" + r.target + ") ";
    }
    return text + "\n" + std::string(FORGED);
}

// Every form a token may take on its way back: as sent, JSON-escaped, %-encoded.
std::vector<std::string> forms_of(std::string_view token) {
    std::vector<std::string> forms{std::string(token), json_escaped(token)};
    std::string upper;
    std::string lower;
    for (const char c : token) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
            upper += c;
            lower += c;
        } else {
            upper += fmt::format("%{:02X}", b);
            lower += fmt::format("%{:02x}", b);
        }
    }
    forms.push_back(upper);
    forms.push_back(lower);
    return forms;
}

struct Dictionary {
    support::TempDir dir;
    std::string bytes = wire::trained_dictionary();

    cloudonly::LoadedDict load() {
        support::write_file(dir.path() / "dict.dump", bytes);
        auto dict = cloudonly::load_dict(dir.path() / "dict.dump");
        EXPECT_TRUE(dict.has_value());
        return std::move(*dict);
    }
};

std::vector<cloudonly::batch::CandidateFile> two_files() {
    std::vector<cloudonly::batch::CandidateFile> files(2);
    for (std::size_t i = 0; i < files.size(); ++i) {
        files[i].path = fmt::format("/home/u/public_html/f{}.php", i);
        files[i].content.assign(30, static_cast<std::uint8_t>('k' + i));
        files[i].sha256.fill(static_cast<std::uint8_t>(0xA0 + i));
        files[i].size = 30;
    }
    return files;
}

void run_cis_per_file(const std::string& url) {
    support::TempDir dir;
    support::write_file(dir.path() / "vxid", std::string(JWT) + "\n");
    auto client = cis::client::CisClient::create(url + "/api/v1/cis", SERVER_ID, false, dir.path() / "vxid", 1);
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    (*client)->submit("/home/u/public_html/shell.php", "<?php eval($_POST['x']);", 1000, std::string(64, 'a'));
    (void)(*client)->close();
}

void run_cis_batch(const std::string& url) {
    Dictionary dict;
    auto settings = cis::batch::BatchConfig::create(url);
    settings.server_id = std::string(SERVER_ID);
    settings.token = std::string(XAUTH);
    settings.deadline = 20s;
    auto client = cis::batch::BatchCisClient::create(settings, dict.load(),
                                                     std::make_shared<cloudonly::client::BreakerState>());
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    const auto outcome = (*client)->scan_batch(two_files(), wire::make_id(3));
    ASSERT_TRUE(outcome.failure.has_value());
}

void run_cloud_only(const std::string& url) {
    Dictionary dict;
    cloudonly::CloudOnlyConfig config;
    config.endpoint = url;
    config.server_id = std::string(SERVER_ID);
    config.xauth = std::string(XAUTH);
    config.poll_floor = 1ms;
    auto client = cloudonly::client::CloudOnlyClient::with_breaker(
        config, dict.load(), std::make_shared<cloudonly::client::BreakerState>());
    ASSERT_TRUE(client.has_value());
    (*client)->stream->enabled = false;
    cloudonly::client::CloudOnlyScan scan(wire::make_id(1));
    const auto outcome = (*client)->submit_and_poll_interruptible(scan, two_files(),
                                                                  std::chrono::steady_clock::now() + 60s, {});
    EXPECT_TRUE(outcome.end.has_value());
}

void run_hash_lookup(const std::string& url) {
    cloudscan::config::CloudScanConfig settings;
    settings.token = std::string(SERVER_ID);
    settings.url = url + "/api/hashes/check";
    settings.timeout_secs = 20;
    auto client = cloudscan::client::CloudScanClient::create(settings);
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    EXPECT_FALSE(client->check_hashes({std::string(64, '0')}).has_value());
}

TEST(ServerTextInTheLog, NoClientLogsAnEchoedTokenOrTheServersLineFeeds) {
    using Answer = std::function<support::FakeHttpAnswer(const std::string& echo)>;
    struct Case {
        const char* name;
        std::function<void(const std::string& url)> run;
        Answer answer;
        std::set<std::string> targets;  // of the lines the client may log
        std::vector<std::string_view> secrets;
    };
    const auto frame = [](std::uint16_t code, int status) {
        return [code, status](const std::string& echo) { return wire::answer(wire::error_frame(code, echo), status); };
    };
    const std::vector<Case> cases = {
        {"CIS per-file, JSON error",
         run_cis_per_file,
         [](const std::string& echo) {
             return support::FakeHttpAnswer{.status = 500, .body = nlohmann::json{{"error", echo}}.dump()};
         },
         {"cis::client"},
         {SERVER_ID, JWT}},
        {"CIS batch, error frame", run_cis_batch, frame(5, 500), {"cis::batch"}, {SERVER_ID, XAUTH}},
        {"CIS batch, 401 with a JSON error", run_cis_batch,
         [](const std::string& echo) {
             return support::FakeHttpAnswer{.status = 401, .body = nlohmann::json{{"error", echo}}.dump()};
         },
         {"cis::batch"},
         {SERVER_ID, XAUTH}},
        {"cloud-only, failures until the breaker opens", run_cloud_only, frame(5, 200), {"cloudonly::client"},
         {SERVER_ID, XAUTH}},
        {"cloud-only, terminal error", run_cloud_only, frame(1, 200), {"cloudonly::client"}, {SERVER_ID, XAUTH}},
        {"cloud-only, 401", run_cloud_only, frame(2, 401), {"cloudonly::client"}, {SERVER_ID, XAUTH}},
        {"hash lookup, error status", run_hash_lookup,
         [](const std::string& echo) { return support::FakeHttpAnswer{.status = 502, .body = echo}; },
         {"cloudscan::client"},
         {SERVER_ID}},
        {"hash lookup, error in the answer", run_hash_lookup,
         [](const std::string& echo) {
             return support::FakeHttpAnswer{.body = nlohmann::json{{"status", "error"}, {"error", echo}}.dump()};
         },
         {"cloudscan::client"},
         {SERVER_ID}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::FakeHttpServer server([&c](const support::FakeHttpRequest& r) { return c.answer(echo_of(r)); });
        support::LogCapture log("trace");
        c.run(server.url());
        ASSERT_GE(server.request_count(), 1U);
        // The server did write the tokens back, in a form the client did not send.
        bool echoed_escaped = false;
        for (const auto& r : server.requests()) {
            for (const auto secret : c.secrets) {
                echoed_escaped |= echo_of(r).find(json_escaped(secret)) != std::string::npos;
            }
        }
        EXPECT_TRUE(echoed_escaped);

        // The server's text was logged, as one quoted line.
        EXPECT_TRUE(log.contains("\\n" + std::string(FORGED))) << log.lines();
        for (const auto secret : c.secrets) {
            for (const auto& form : forms_of(secret)) EXPECT_FALSE(log.contains(form)) << form << "\n" << log.lines();
        }
        // Each line is one of the client's own.
        std::string_view rest = log.lines();
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            const auto space = line.find(' ');
            const auto colon = line.find(": ");
            ASSERT_NE(space, std::string_view::npos) << line;
            ASSERT_NE(colon, std::string_view::npos) << line;
            const std::string target(line.substr(space + 1, colon - space - 1));
            EXPECT_TRUE(c.targets.contains(target)) << line;
        }
    }
}

}  // namespace server_text_log_test
