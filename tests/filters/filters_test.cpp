/*
 * Checks which paths is_cron_file takes for cron files, judging by the path text alone.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/filters.hpp"

namespace {

using filters::FileFilter;

// Two kinds of rule show in the table. Cron directories count anywhere in the path, so
// "/chroot/etc/cron.hourly/x" is a cron file. A file outside them has to end in "/crontab", slash
// included, which rules out "mycrontab" and a bare "crontab". "crontabs" needs something below it.
TEST(FileFilterTest, CronFileRecognisesEachCronLocation) {
    struct Case {
        std::string path;
        bool cron;
    };
    const std::vector<Case> cases = {
        {"/etc/crontab", true},
        {"/etc/cron.d/backup", true},
        {"/etc/cron.daily/logrotate", true},
        {"/var/spool/cron/root", true},
        {"/var/spool/cron/crontabs/www-data", true},
        {"/home/site/crontabs/job", true},
        {"/home/site/crontab", true},
        {"relative/crontab", true},
        {"/chroot/etc/cron.hourly/x", true},
        // A trailing slash or suffix breaks the "ends with" rule.
        {"/home/site/crontab/", false},
        {"/home/site/crontab.bak", false},
        {"/home/site/mycrontab", false},
        {"/home/site/crontabs", false},
        {"crontab", false},
        {"/etc/cro", false},
        {"/var/spool/mail/root", false},
        {"/var/www/html/index.php", false},
        {"", false},
        // Invalid UTF-8 elsewhere in the path does not hide the cron part.
        {std::string("/etc/cron.d/\xff\xfejob"), true},
        {std::string("/srv/\xc3(/crontab"), true},
        {std::string("/srv/\xff/notcron"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileFilter::is_cron_file(c.path), c.cron);
    }
}

}  // namespace
