#pragma once
// purivo::memory: how much more memory the cleaner can take before an allocation
// fails or the kernel's out-of-memory killer ends the run. Cleaning one file takes
// several times its size (copies, views, decoded forms), so a file too large for
// what is left is reported and left alone instead of taking the whole run down.

#include <cstdint>
#include <optional>
#include <string_view>

namespace purivo::memory {

// About how many bytes of memory cleaning takes per byte of the file.
inline constexpr std::uint64_t CLEANING_BYTES_PER_FILE_BYTE = 10;

// The least of what the address-space limit, the memory cgroup and the machine
// leave; none when nothing can be read.
std::optional<std::uint64_t> headroom_bytes();

// The same from the texts those sources give: the address-space limit and the
// process's current size (bytes, none when unlimited or unknown), the cgroup's
// "memory.max" and "memory.current" files, and "/proc/meminfo".
std::optional<std::uint64_t> headroom_from(std::optional<std::uint64_t> address_limit, std::uint64_t address_used,
                                           std::string_view cgroup_max, std::string_view cgroup_current,
                                           std::string_view meminfo);

}  // namespace purivo::memory
