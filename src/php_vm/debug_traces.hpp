#pragma once
// php_vm::DebugTraces: which of the sandbox's debug traces a run writes on standard
// error. The variables are read from the process's environment snapshot
// (base/environment.hpp) when an interpreter is made (PhpVm's debug_traces), and the
// record is passed down; nothing deeper in the interpreter reads them.
//
//   VM_DEBUG           set and valid UTF-8: the statements the parser drops and the
//                      code strings that reach eval; set at all: the calls nothing
//                      answers
//   VM_TRACE_GLOBALS   set and valid UTF-8: every read of a $GLOBALS[...] element
//
// Every trace escapes the control bytes of script text.
//
// Threads: a plain value; from_environment reads the snapshot, which does not change
// while a program runs.

#include "base/environment.hpp"
#include "utils/text.hpp"

namespace php_vm {

struct DebugTraces {
    bool parse_errors = false;
    bool eval_captures = false;
    bool unresolved_calls = false;
    bool globals_reads = false;

    static DebugTraces from_environment() {
        const environment::Snapshot& env = environment::process();
        const char* debug = env.c_str(environment::Var::VmDebug);
        const char* globals = env.c_str(environment::Var::VmTraceGlobals);
        const bool debug_text = debug != nullptr && utils::is_valid_utf8(debug);
        return {.parse_errors = debug_text,
                .eval_captures = debug_text,
                .unresolved_calls = debug != nullptr,
                .globals_reads = globals != nullptr && utils::is_valid_utf8(globals)};
    }
};

}  // namespace php_vm
