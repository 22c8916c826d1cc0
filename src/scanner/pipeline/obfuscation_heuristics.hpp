#pragma once
// The obfuscation heuristics and the idiom detectors behind them, defined in
// obfuscation_heuristics.cpp. Pure byte tests; safe from any thread.

#include <string_view>

namespace scanner {

bool looks_like_obfuscated_php(std::string_view content);
// The same test, with the needles of `folded` (the content as the signatures see
// it, string concatenations joined: its normalised view) counted as the content's
// own, so that a name built of pieces is judged like the name; sizes, counts and
// line feeds stay the content's.
bool looks_like_obfuscated_php(std::string_view content, std::string_view folded);
bool is_ioncube_or_binary(std::string_view content);


bool has_case_insensitive_create_function(std::string_view content);
bool has_preg_replace_e(std::string_view content);
bool has_sourcecop_pattern(std::string_view content);
bool has_dropper_pattern(std::string_view content);
bool has_string_built_eval(std::string_view content);
bool has_concat_function_call(std::string_view content);
// A quoted name of a code or command sink (assert, create_function, eval, system,
// exec, passthru, shell_exec, popen, proc_open, pcntl_exec; any letter case) that is
// called through the string: passed as the callback of a function that calls it by
// name (call_user_func('assert', $code), usort($a, 'assert'), filter_var's
// 'options' => 'system'), called as a string (('system')($c)), or assigned to a
// variable that is called ($f = 'system'; ... $f($c)); or a decoder's result assigned
// to a variable that is called ($s = base64_decode('c3lzdGVt'); $s($c)). Dynamic code
// to the test.
bool has_callback_sink(std::string_view content);

namespace obfuscation_pass {

// The obfuscation test's pass over a content goes 32 bytes at a time where the
// processor has AVX2 (Best), else one byte at a time (Portable); both give the same
// answer, and the tests compare each with the plain form.
enum class Form { Best, Portable };

bool vector_form_available();
bool looks_like_obfuscated_php(std::string_view content, Form form);
// scanner::looks_like_obfuscated_php(content, folded) in the given form.
bool looks_like_obfuscated_php(std::string_view content, std::string_view folded, Form form);

}  // namespace obfuscation_pass

}  // namespace scanner
