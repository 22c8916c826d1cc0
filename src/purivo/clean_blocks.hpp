#pragma once
// The replacement of encoded blocks: a base64 loader (plain, gzinflate or
// gzuncompress) whose decoded code matches is replaced whole, and a file is emptied
// when a match covers at least half of its goto-unwrapped view. `limit_hit` as in the
// mapping (clean_mapping.hpp).

#include <string>
#include <string_view>

#include "pcre2_utils/pcre2_utils.hpp"

namespace purivo::clean {

bool try_base64_block_replacement(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                                  pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines, bool* limit_hit = nullptr);
bool try_goto_block_replacement(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view goto_view,
                                pcre2_utils::Pcre2MatchContext& ctx, bool* limit_hit = nullptr);

}  // namespace purivo::clean
