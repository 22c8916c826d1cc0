/*
 * Feeds reply bodies to CisApiResponse::parse, turns the parsed replies into verdicts and compares
 * them with a table, then checks error_text on error replies. Parsing decides whether a body has
 * an acceptable shape; into_verdicts then weighs the status, the flags and the class lists. A
 * reply can therefore parse and still yield no verdict, and the table keeps these two outcomes
 * apart.
 */
#include "cloud/cis/response.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using cis::response::CisApiResponse;
using cis::response::CisVerdict;
using cis::response::CisVerdictType;

// An empty vector in want differs from none: the body must then parse, yet give no verdict.
struct ResponseCase {
    const char* name;
    std::string body;
    // None: the answer is unparsable.
    std::optional<std::vector<std::pair<CisVerdictType, std::string>>> want;
};

TEST(CisApiResponse, ReadsAnswersStrictlyAndMakesVerdicts) {
    using V = std::vector<std::pair<CisVerdictType, std::string>>;
    const auto black = [](std::string c) { return std::pair{CisVerdictType::Black, std::move(c)}; };
    const auto injection = [](std::string c) { return std::pair{CisVerdictType::Injection, std::move(c)}; };
    // The array rows fix positions: counting from 0, slot 1 of the result is the black flag, 2 its
    // classes, 3 the injection flag and 4 its classes. Trailing slots may be absent, but a sixth
    // element fails the parse. For black, an array counts as set when it has an element, so [0] is
    // set and [] is not, whereas the number 1 and the string "yes" leave injection unset.
    const std::vector<ResponseCase> cases = {
        {"empty object", "{}", V{}},
        {"status in upper case", R"({"status":"OK","result":{"black":true,"verdicts_black":["x"]}})", V{}},
        {"status with a trailing space", R"({"status":"ok ","result":{"black":true,"verdicts_black":["x"]}})", V{}},
        {"black as a one-element array, first class empty",
         R"({"status":"ok","result":{"black":[0],"verdicts_black":["","Php.Shell"]}})", V{black("Php.Shell")}},
        {"black true without classes", R"({"status":"ok","result":{"black":true,"verdicts_black":[]}})", V{}},
        {"black false with classes", R"({"status":"ok","result":{"black":false,"verdicts_black":["x"]}})", V{}},
        {"black as an empty array", R"({"status":"ok","result":{"black":[],"verdicts_black":["x"]}})", V{}},
        {"injection as the number 1", R"({"status":"ok","result":{"injection":1,"verdicts_injection":["x"]}})",
         V{}},
        {"injection as a string", R"({"status":"ok","result":{"injection":"yes","verdicts_injection":["x"]}})",
         V{}},
        {"both kinds, black first",
         R"({"status":"ok","result":{"injection":true,"verdicts_injection":["Inj.A"],"black":true,)"
         R"("verdicts_black":["Blk.B"]}})",
         V{black("Blk.B"), injection("Inj.A")}},
        {"white alone makes no verdict", R"({"status":"ok","result":{"white":true}})", V{}},
        {"unknown members ignored, duplicates among them too",
         R"({"status":"ok","error":null,"error":1,"db_version":7,"result":{"black":true,"verdicts_black":["x"],)"
         R"("extra":{"status":1,"status":2}}})",
         V{black("x")}},
        {"surrounding whitespace", " \t\r\n{\"status\":\"ok\"}\r\n ", V{}},
        {"array forms of both objects", R"(["ok",[false,true,["Arr.C"]]])", V{black("Arr.C")}},
        {"array form of the result in an object", R"({"status":"ok","result":[false,false,[],true,["I"]]})",
         V{injection("I")}},
        {"verdicts_black null", R"({"status":"ok","result":{"verdicts_black":null}})", std::nullopt},
        {"verdicts_black with a number", R"({"status":"ok","result":{"verdicts_black":["a",1]}})", std::nullopt},
        {"verdicts_injection not an array", R"({"status":"ok","result":{"verdicts_injection":"a"}})", std::nullopt},
        {"status twice", R"({"status":"ok","status":"ok"})", std::nullopt},
        {"black twice inside result", R"({"status":"ok","result":{"black":true,"black":false}})", std::nullopt},
        {"result twice", R"({"status":"ok","result":{},"result":{}})", std::nullopt},
        {"text after the value", R"({"status":"ok"} x)", std::nullopt},
        {"two values", R"({} {})", std::nullopt},
        {"status null", R"({"status":null})", std::nullopt},
        {"status a number", R"({"status":1})", std::nullopt},
        {"result a string", R"({"status":"ok","result":"x"})", std::nullopt},
        {"result array too long", R"({"status":"ok","result":[0,0,[],0,[],0]})", std::nullopt},
        {"top level a string", R"("ok")", std::nullopt},
        {"empty body", "", std::nullopt},
        {"truncated", R"({"status":"ok","res)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = CisApiResponse::parse(c.body);
        if (!c.want) {
            EXPECT_FALSE(parsed.has_value());
            continue;
        }
        // Must stop here on failure, because the next step dereferences parsed.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // The call consumes the parsed reply, so parsed is not used again. The path holds a space
        // and the hash has 64 characters, the length of a SHA-256 in hex; both must come back
        // unchanged in the verdicts.
        const auto verdicts = std::move(*parsed).into_verdicts("/w/a b.php", std::string(64, 'f'));
        // The sizes must agree before the loop uses a verdict's position as an index into want.
        ASSERT_EQ(verdicts.size(), c.want->size());
        for (std::size_t i = 0; i < verdicts.size(); ++i) {
            EXPECT_EQ(verdicts[i].verdict_type, (*c.want)[i].first);
            EXPECT_EQ(verdicts[i].class_name, (*c.want)[i].second);
            EXPECT_EQ(verdicts[i].path, "/w/a b.php");
            EXPECT_EQ(verdicts[i].sha256, std::string(64, 'f'));
        }
    }
}

// A number, an array holding the word, HTML and an empty body give nullopt instead of a failure,
// so a caller can pass an error body without first checking that it is JSON.
TEST(CisApiResponse, ErrorTextOnlyFromAStringMemberOfAnObject) {
    EXPECT_EQ(cis::response::error_text(R"({"error":"auth_unavailable","retry":1})"), "auth_unavailable");
    EXPECT_EQ(cis::response::error_text(R"({"error":5})"), std::nullopt);
    EXPECT_EQ(cis::response::error_text(R"(["error"])"), std::nullopt);
    EXPECT_EQ(cis::response::error_text("<html>busy</html>"), std::nullopt);
    EXPECT_EQ(cis::response::error_text(""), std::nullopt);
}

}  // namespace
