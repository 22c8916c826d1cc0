#pragma once
// Running a test step in a forked child: to end a process at a chosen point (a crash
// at a named step), or to give it a small private file system that fills up.
//
//   const int status = support::run_in_child([&] { clean_and_die_at(step); });
//   const auto child = support::text_of_child([&] { return measure(); });
//   auto text = support::in_small_tmpfs(dir / "fs", "64k", [&] { return try_it(); });
//   if (!text) GTEST_SKIP() << "no private tmpfs mount on this machine";

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace support {

// Forks, runs `body` in the child and ends the child with status 0 when it returns
// (the body may end it earlier, with `_exit`). Returns the child's wait status.
int run_in_child(const std::function<void()>& body);

// Runs `scenario` in a forked child, which sends back the text it returns and ends
// with status 0 (the scenario may end it earlier, with `_exit`): the child's wait
// status (-1 when it could not start) and that text.
struct ChildText {
    int status = -1;
    std::string text;
};
ChildText text_of_child(const std::function<std::string()>& scenario);

// Runs `scenario` in a child with a private mount namespace in which `mount_point`
// (created if missing) is a tmpfs of `size` ("64k"); what the scenario returns comes
// back as text. Empty when the machine does not allow it (not root, no namespaces).
std::optional<std::string> in_small_tmpfs(const std::filesystem::path& mount_point, const char* size,
                                          const std::function<std::string()>& scenario);

}  // namespace support
