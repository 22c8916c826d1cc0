#pragma once
// The fake host's files, directories, streams and array pointers (files.cpp): the
// only file a script can read is itself (any path ending in "/file.php"), served
// from the source slot; it and its directory are the only paths that exist; one
// fake read stream walks that text; every other call answers a fixed value.

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

BuiltinResult builtin_file_get_contents(Args args);
BuiltinResult builtin_file(Args args);
BuiltinResult builtin_filesize(Args args);
BuiltinResult builtin_fopen(Args args);
BuiltinResult builtin_fread(Args args);
BuiltinResult builtin_fseek(Args args);
BuiltinResult builtin_rewind(Args args);
BuiltinResult builtin_stream_get_contents(Args args);
BuiltinResult builtin_dirname(Args args);
BuiltinResult builtin_basename(Args args);
BuiltinResult builtin_pathinfo(Args args);
// Whether the path is the script or its directory.
BuiltinResult builtin_file_exists(Args args);
BuiltinResult builtin_is_file(Args args);
BuiltinResult builtin_is_dir(Args args);
BuiltinResult builtin_disk_total_space(Args args);
BuiltinResult builtin_disk_free_space(Args args);
BuiltinResult builtin_tempnam(Args args);
// The script's directory, which is also the temp and the working directory.
BuiltinResult builtin_sys_get_temp_dir(Args args);
// The internal pointers of arrays (state.hpp).
BuiltinResult builtin_current(Args args);
BuiltinResult builtin_key(Args args);
BuiltinResult builtin_next(Args args);
BuiltinResult builtin_prev(Args args);
BuiltinResult builtin_end(Args args);
BuiltinResult builtin_reset(Args args);
BuiltinResult builtin_each(Args args);

inline constexpr BuiltinFunction FILE_FUNCTIONS[] = {
    {"file_get_contents", builtin_file_get_contents},
    {"file", builtin_file},
    {"filesize", builtin_filesize},
    {"fopen", builtin_fopen},
    {"fread", builtin_fread},
    {"fseek", builtin_fseek},
    {"rewind", builtin_rewind},
    {"stream_get_contents", builtin_stream_get_contents},
    {"dirname", builtin_dirname},
    {"basename", builtin_basename},
    {"pathinfo", builtin_pathinfo},
    {"file_exists", builtin_file_exists},
    {"is_file", builtin_is_file},
    {"is_dir", builtin_is_dir},
    {"is_link", answer_bool<false>},
    {"is_readable", builtin_file_exists},
    {"is_writable", builtin_file_exists},
    {"is_writeable", builtin_file_exists},
    {"is_executable", answer_bool<false>},
    {"is_uploaded_file", answer_bool<false>},
    {"move_uploaded_file", answer_bool<false>},
    {"chmod", answer_bool<false>},
    {"copy", answer_bool<false>},
    {"rename", answer_bool<false>},
    {"unlink", answer_bool<false>},
    {"mkdir", answer_bool<false>},
    {"rmdir", answer_bool<false>},
    {"touch", answer_bool<false>},
    {"link", answer_bool<false>},
    {"realpath", answer_bool<false>},
    {"chdir", answer_bool<false>},
    {"fileatime", answer_bool<false>},
    {"filectime", answer_bool<false>},
    {"filemtime", answer_bool<false>},
    {"filegroup", answer_bool<false>},
    {"fileowner", answer_bool<false>},
    {"fileperms", answer_bool<false>},
    {"readlink", answer_bool<false>},
    {"symlink", answer_bool<false>},
    {"opendir", answer_bool<false>},
    {"readdir", answer_bool<false>},
    {"fgets", answer_bool<false>},
    {"feof", answer_bool<false>},
    {"fclose", answer_bool<true>},
    {"ftell", answer_int<0>},
    {"fflush", answer_int<0>},
    {"flock", answer_int<0>},
    {"ftruncate", answer_int<0>},
    {"readfile", answer_int<0>},
    {"fwrite", answer_int<0>},
    {"fputs", answer_int<0>},
    {"file_put_contents", answer_int<0>},
    {"closedir", answer_null},
    {"clearstatcache", answer_null},
    {"stream_context_create", answer_null},
    {"scandir", answer_empty_array},
    {"glob", answer_empty_array},
    {"disk_total_space", builtin_disk_total_space},
    {"disk_free_space", builtin_disk_free_space},
    {"diskfreespace", builtin_disk_free_space},
    {"tempnam", builtin_tempnam},
    {"sys_get_temp_dir", builtin_sys_get_temp_dir},
    {"getcwd", builtin_sys_get_temp_dir},
    {"current", builtin_current},
    {"pos", builtin_current},
    {"key", builtin_key},
    {"next", builtin_next},
    {"prev", builtin_prev},
    {"end", builtin_end},
    {"reset", builtin_reset},
    {"each", builtin_each},
};

}  // namespace php_vm::builtins
