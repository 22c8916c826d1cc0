#pragma once
// What the scanner does not report: the whitelist database of SHA-1 digests of known
// clean contents (whitelist_db.hpp), and the operator's ignore-hash and ignore-path
// lists (ignore_lists.hpp). All of them are read-only inputs produced outside this
// program; the scanner loads them and only looks things up.

#include "whitelist/ignore_lists.hpp"
#include "whitelist/whitelist_db.hpp"
