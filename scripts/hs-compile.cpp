// hs-compile OUT: compiles the patterns read from standard input, one
// "ID<TAB>FLAGS<TAB>PATTERN" a line, into one serialised Hyperscan database for
// malvex's --hs folder and writes it to OUT. FLAGS are the letters among i
// (caseless), m (multi-line) and s (dot-all) of the signature's PCRE2 form, or "-".
// Built and run by make-signature-db.py; see docs/signatures.md.
//
// The database is built for block mode and the generic x86-64 platform, so the file
// loads on any x86-64 machine with the same Hyperscan version. A pattern Hyperscan cannot compile
// exactly (back-references, look-around) is compiled in prefilter mode, a looser
// form: every Hyperscan hit is confirmed by the signature's own PCRE2 pattern.
#include <hs.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

int fail(const std::string& message) {
    std::cerr << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: hs-compile OUT < patterns");
    std::vector<std::string> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto tab = line.find('\t');
        const auto tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (tab == 0 || tab2 == std::string::npos) return fail("input line without ID<TAB>FLAGS<TAB>PATTERN: " + line);
        char* end = nullptr;
        const unsigned long id = std::strtoul(line.c_str(), &end, 10);
        if (end != line.c_str() + tab || id > 0xFFFFFFFFUL) return fail("bad id in: " + line);
        // One report per pattern and scan is enough: the scanner confirms it with PCRE2.
        unsigned f = HS_FLAG_SINGLEMATCH;
        for (const char letter : line.substr(tab + 1, tab2 - tab - 1)) {
            if (letter == 'i') f |= HS_FLAG_CASELESS;
            else if (letter == 'm') f |= HS_FLAG_MULTILINE;
            else if (letter == 's') f |= HS_FLAG_DOTALL;
            else if (letter != '-') return fail("bad flags in: " + line);
        }
        std::string expression = line.substr(tab2 + 1);
        hs_expr_info_t* info = nullptr;
        hs_compile_error_t* error = nullptr;
        if (hs_expression_info(expression.c_str(), f, &info, &error) != HS_SUCCESS) {
            hs_free_compile_error(error);
            error = nullptr;
            f |= HS_FLAG_PREFILTER;
            if (hs_expression_info(expression.c_str(), f, &info, &error) != HS_SUCCESS) {
                std::string message = "Hyperscan cannot compile the pattern of id " + std::to_string(id) + " (" +
                                      expression + "): " + (error != nullptr ? error->message : "?");
                hs_free_compile_error(error);
                return fail(message);
            }
        }
        std::free(info);
        expressions.push_back(std::move(expression));
        flags.push_back(f);
        ids.push_back(static_cast<unsigned>(id));
    }
    if (expressions.empty()) return fail("no patterns on standard input");

    std::vector<const char*> texts;
    for (const auto& e : expressions) texts.push_back(e.c_str());
    hs_platform_info_t generic{};  // tune 0, no CPU features: any x86-64 machine
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(texts.data(), flags.data(), ids.data(), static_cast<unsigned>(texts.size()), HS_MODE_BLOCK,
                         &generic, &db, &error) != HS_SUCCESS) {
        std::string message = std::string("Hyperscan compile failed: ") + (error != nullptr ? error->message : "?");
        if (error != nullptr && error->expression >= 0) {
            message += " (id " + std::to_string(ids[static_cast<std::size_t>(error->expression)]) + ")";
        }
        hs_free_compile_error(error);
        return fail(message);
    }
    char* bytes = nullptr;
    std::size_t length = 0;
    const hs_error_t serialised = hs_serialize_database(db, &bytes, &length);
    hs_free_database(db);
    if (serialised != HS_SUCCESS) return fail("hs_serialize_database failed");
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes, static_cast<std::streamsize>(length));
    std::free(bytes);
    out.close();
    if (!out) return fail(std::string("cannot write ") + argv[1]);
    return 0;
}
