// The parser over a corpus of real PHP applications that no one here wrote. Opt-in:
// MALVEX_PARSER_CORPUS names a directory with one folder per application (the
// whole-scan benchmark's tree); without it the test is skipped and nothing is fetched.
// Every PHP file must lex and parse; the statements each application loses to the
// constructs the parser does not represent are counted and reported.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"

namespace parser_corpus_test {

namespace fs = std::filesystem;

struct AppCount {
    std::size_t files = 0;
    std::size_t bytes = 0;
    std::size_t statements = 0;
    std::size_t dropped = 0;
    std::size_t files_with_drops = 0;
};

TEST(ParserCorpus, EveryFileParses) {
    const char* dir = std::getenv("MALVEX_PARSER_CORPUS");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "MALVEX_PARSER_CORPUS is not set";
    const fs::path root(dir);
    ASSERT_TRUE(fs::is_directory(root)) << root;
    std::map<std::string, AppCount> apps;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".php") continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string code(std::istreambuf_iterator<char>(in), {});
        auto tokens = php_vm::tokenizer::Tokenizer{.input = code}.tokenize();
        ASSERT_TRUE(tokens) << it->path();
        php_vm::parser::Parser parser{.tokens = *tokens};
        const auto statements = parser.parse();
        ASSERT_TRUE(statements) << it->path();
        AppCount& app = apps[fs::relative(it->path(), root).begin()->string()];
        ++app.files;
        app.bytes += code.size();
        app.statements += statements->size();
        app.dropped += parser.dropped_statements;
        if (parser.dropped_statements > 0) ++app.files_with_drops;
    }
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(apps.empty()) << "no PHP file under " << root;
    for (const auto& [name, app] : apps) {
        std::printf("%-22s %6zu files %10zu bytes %8zu top-level statements %6zu dropped in %5zu files\n",
                    name.c_str(), app.files, app.bytes, app.statements, app.dropped, app.files_with_drops);
        RecordProperty(name + "_dropped", std::to_string(app.dropped));
    }
}

}  // namespace parser_corpus_test
